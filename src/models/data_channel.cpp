/*
 * Converts channels, channel groups and point query results between their records, database rows
 * and JSON. A channel goes to the database as a positional list of values but comes back by column
 * name, so only the writing side depends on column order. Options are the one part that can fail
 * while being written, as they are turned into text first. The JSON readers go through the
 * detail::Read helpers, which leave a field at its default when the member is absent or null, and
 * stop with an error on a wrong type.
 */
#include "models/data_channel.h"

#include "models/json_fields.h"

namespace corvane::models {

// The list must keep the order and length of kDataChannelColumns, since nothing but position ties
// a value to its column.
Result<std::vector<Value>> DataChannelColumnValues(const DataChannel& c) {
  Value options;
  // Serialised before the list is built so that a failure can be returned; without options the
  // default Value stays in that slot.
  if (c.Options) {
    auto text = c.Options->Value();
    if (!text) return Fail(text.error());
    options = Value(std::move(*text));
  }
  return std::vector<Value>{
      Value(c.ID),
      Value(c.Name),
      Value(c.GatewayID),
      Value(c.Protocol),
      std::move(options),
      c.CreatedAt.IsZero() ? Value() : Value(c.CreatedAt),
      c.UpdatedAt.IsZero() ? Value() : Value(c.UpdatedAt),
      Value(c.Running),
      Value(c.Connected),
      c.StateChangeTime ? Value(*c.StateChangeTime) : Value(),
      Value(c.Disabled),
      Value(c.Simulate),
      c.GroupID ? Value(*c.GroupID) : Value(),
  };
}

std::vector<Value> DataChannelGroupColumnValues(const DataChannelGroup& g) {
  return {Value(g.ID), Value(g.Name), Value(g.Description)};
}

Result<DataChannel> DataChannelFromRow(const db::Row& r, JsonIssues* issues) {
  DataChannel c;
  c.ID = r.Text("id");
  c.Name = r.Text("name");
  c.GatewayID = r.Text("gateway_id");
  c.Protocol = r.Text("protocol");
  // Options are scanned only from text or bytes. A missing column, a null or a value of another
  // kind leaves c.Options unset and is no error.
  if (const Value* v = r.Find("options"); v && (v->IsString() || v->IsBytes())) {
    ChannelOptions o;
    // The ID was read above, so the error can say which channel has the bad options.
    if (auto s = o.Scan(*v, issues); !s) return Wrap(fmt::format("data channel {}", c.ID), s.error());
    c.Options = std::move(o);
  }
  c.CreatedAt = r.TimeAt("created_at");
  c.UpdatedAt = r.TimeAt("updated_at");
  c.Running = r.Bool("running");
  c.Connected = r.Bool("connected");
  c.StateChangeTime = r.OptTime("state_change_time");
  c.Disabled = r.Bool("disabled");
  c.Simulate = r.Bool("simulate");
  c.GroupID = r.OptText("group_id");
  return c;
}

DataChannelGroup DataChannelGroupFromRow(const db::Row& r) {
  return DataChannelGroup{r.Text("id"), r.Text("name"), r.Text("description")};
}

OrderedJson ToJson(const DataChannel& c) {
  OrderedJson j = OrderedJson::object();
  j["id"] = c.ID;
  j["name"] = c.Name;
  if (!c.GatewayID.empty()) j["gatewayID"] = c.GatewayID;
  j["protocol"] = c.Protocol;
  j["options"] = c.Options ? c.Options->ToJson() : OrderedJson(nullptr);
  j["createdAt"] = detail::JsonTime(c.CreatedAt);
  j["updatedAt"] = detail::JsonTime(c.UpdatedAt);
  j["running"] = c.Running;
  j["connected"] = c.Connected;
  j["stateChangeTime"] = c.StateChangeTime ? OrderedJson(detail::JsonTime(*c.StateChangeTime)) : OrderedJson(nullptr);
  j["disabled"] = c.Disabled;
  j["simulate"] = c.Simulate;
  if (c.GroupID) j["groupID"] = *c.GroupID;
  j["address"] = c.Address;
  return j;
}

Result<DataChannel> DataChannelFromJson(const OrderedJson& j, JsonIssues* issues) {
  if (!j.is_object()) return Fail("data channel: a JSON object expected");
  DataChannel c;
  // The braced list runs all the readers, left to right, before the loop looks at any result. With
  // several bad members the error returned is therefore the first in list order, and the partly
  // filled c is dropped.
  for (auto r : {detail::ReadString(j, "id", c.ID), detail::ReadString(j, "name", c.Name),
                 detail::ReadString(j, "gatewayID", c.GatewayID), detail::ReadString(j, "protocol", c.Protocol),
                 detail::ReadTime(j, "createdAt", c.CreatedAt), detail::ReadTime(j, "updatedAt", c.UpdatedAt),
                 detail::ReadBool(j, "running", c.Running), detail::ReadBool(j, "connected", c.Connected),
                 detail::ReadBool(j, "disabled", c.Disabled), detail::ReadBool(j, "simulate", c.Simulate),
                 detail::ReadOptString(j, "groupID", c.GroupID), detail::ReadString(j, "address", c.Address)}) {
    if (!r) return Fail(r.error());
  }
  // The presence test is needed because ReadTime succeeds on an absent member without touching t;
  // without it, a channel that never changed state would get a set but zero StateChangeTime.
  if (auto it = j.find("stateChangeTime"); it != j.end() && !it->is_null()) {
    Time t;
    if (auto r = detail::ReadTime(j, "stateChangeTime", t); !r) return Fail(r.error());
    c.StateChangeTime = t;
  }
  if (auto it = j.find("options"); it != j.end() && !it->is_null()) {
    auto o = ChannelOptions::FromJson(*it, issues);
    if (!o) return Fail(o.error());
    // Validation comes before the move, so a channel with rejected options is never returned.
    if (auto v = o->Validate(); !v) return Fail(v.error());
    c.Options = std::move(*o);
  }
  return c;
}

OrderedJson ToJson(const DataChannelGroup& g) {
  OrderedJson j = OrderedJson::object();
  j["id"] = g.ID;
  j["name"] = g.Name;
  j["description"] = g.Description;
  return j;
}

Result<DataChannelGroup> DataChannelGroupFromJson(const OrderedJson& j) {
  if (!j.is_object()) return Fail("data channel group: a JSON object expected");
  DataChannelGroup g;
  for (auto r : {detail::ReadString(j, "id", g.ID), detail::ReadString(j, "name", g.Name),
                 detail::ReadString(j, "description", g.Description)}) {
    if (!r) return Fail(r.error());
  }
  return g;
}

OrderedJson ToJson(const DevicePointQueryResponse& r) {
  OrderedJson j = OrderedJson::object();
  j["total"] = r.Total;
  // Created as an array up front so that an empty result is written as [] and not as null.
  OrderedJson items = OrderedJson::array();
  for (const auto& p : r.Items) items.push_back(ToJson(p));
  j["items"] = std::move(items);
  return j;
}

}  // namespace corvane::models

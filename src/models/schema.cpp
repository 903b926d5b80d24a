// Table layouts of the configuration database.
#include "models/models.h"

namespace corvane::models {

using db::ColType;
using db::Column;
using db::ForeignKey;
using db::Index;
using db::Table;

namespace {
Column Text(std::string name, int n) { return Column{std::move(name), ColType::Text, n}; }
Column Col(std::string name, ColType t) { return Column{std::move(name), t}; }
}  // namespace

// Not part of Tables(), so whoever creates the schema must ask for this table separately.
db::Table VersionRecordsTable() {
  return Table{"version_records",
               {Col("id", ColType::KeyText), Col("created_at", ColType::Time), Col("version", ColType::LongText),
                Col("release_time", ColType::Time)},
               {"id"}};
}

// Also the last entry of Tables(), which calls this function so that the layout is written once.
// The image columns are Text64K because a logo may be inline image data instead of a path.
db::Table ProductsTable() {
  return Table{"products",
               {Col("id", ColType::KeyText), Col("title", ColType::LongText), Col("short_title", ColType::LongText),
                Col("logo", ColType::Text64K), Col("short_logo", ColType::Text64K), Col("favicon", ColType::Text64K),
                Col("login_image", ColType::Text64K), Col("login_footer", ColType::LongText)},
               {"id"}};
}

// Stands apart from the users entry in Tables(), which lists no index, so it has to be created in
// its own step.
db::Index UsernameIndex() { return Index{"idx_users_username", {"username"}, true}; }

// Order matters when the tables are created one by one: a foreign key needs its target first, so
// data_channel_groups precedes data_channels, which precedes device_points.
std::vector<db::Table> Tables() {
  std::vector<Table> t;
  // The password column holds the bcrypt hash, 60 characters long, not the password.
  t.push_back(Table{"users",
                    {Text("id", 36), Text("username", 50), Text("password", 200), Text("name", 50),
                     Col("department", ColType::LongText), Text("mobile", 50), Col("disabled", ColType::Bool),
                     Text("role", 50), Col("created_at", ColType::Time)},
                    {"id"}});
  t.push_back(Table{"user_groups",
                    {Text("id", 36), Text("name", 50), Text("description", 200), Col("created_at", ColType::Time)},
                    {"id"}});
  // The two-column key allows a user once per group. There are no foreign keys, so removing a user
  // or a group does not clear these rows by itself.
  t.push_back(Table{"user_group_users", {Text("user_id", 36), Text("user_group_id", 36)}, {"user_id", "user_group_id"}});
  t.push_back(Table{"data_channel_groups",
                    {Text("id", 36), Text("name", 50), Text("description", 255)},
                    {"id"},
                    {Index{"dataChannelGroupNameIndex", {"name"}, true}}});
  // Deleting a group deletes its channels through the cascade, and the key in device_points passes
  // that on to their points. A group_id must be null or name an existing group.
  t.push_back(Table{"data_channels",
                    {Text("id", 36), Text("name", 50), Text("gateway_id", 36), Col("protocol", ColType::KeyText),
                     Col("options", ColType::Json), Col("created_at", ColType::Time), Col("updated_at", ColType::Time),
                     Col("running", ColType::Bool), Col("connected", ColType::Bool),
                     Col("state_change_time", ColType::Time), Col("disabled", ColType::Bool),
                     Col("simulate", ColType::Bool), Text("group_id", 36)},
                    {"id"},
                    {Index{"dataChannelNameIndex", {"name"}, true}, Index{"idx_data_channels_protocol", {"protocol"}},
                     Index{"idx_data_channels_group_id", {"group_id"}}},
                    {ForeignKey{"fk_data_channels_group", "group_id", "data_channel_groups", "id", "CASCADE",
                                "CASCADE"}}});
  // These four columns are built one by one because the helpers set neither not_null nor
  // default_sql. The default is SQL text: "0" makes an insert without order_number store 0.
  Column name = Text("name", 50);
  name.not_null = true;
  Column type = Text("type", 10);
  type.not_null = true;
  Column access = Col("access_mode", ColType::LongText);
  access.not_null = true;
  Column order = Col("order_number", ColType::Int);
  order.not_null = true;
  order.default_sql = "0";
  // point_id is unique only within a device: two devices may both have a point "temp". The names
  // group and not are SQL keywords, so statements must quote them. The empty braces are the index
  // list, which has to be there because the foreign keys come fifth.
  t.push_back(Table{"device_points",
                    {Text("device_id", 50),         Text("point_id", 50),
                     name,                          type,
                     access,                        order,
                     Col("description", ColType::LongText), Text("group", 50),
                     Text("unit", 20),              Text("format", 20),
                     Col("is_array", ColType::Bool), Col("dev_addr", ColType::LongText),
                     Col("edge", ColType::Bool),    Col("generator", ColType::LongText),
                     Col("min_value", ColType::Float), Col("max_value", ColType::Float),
                     Col("virtual", ColType::Bool), Text("addr", 200),
                     Text("value_type", 50),        Col("deadband", ColType::Float),
                     Col("deadtime", ColType::Int), Col("basic_value", ColType::Float),
                     Col("factor", ColType::Float), Col("update_interval", ColType::Int),
                     Col("save_interval", ColType::Int), Text("expression", 200),
                     Col("not", ColType::Bool),     Text("data_channel_id", 36)},
                    {"device_id", "point_id"},
                    {},
                    {ForeignKey{"fk_device_points_data_channel", "data_channel_id", "data_channels", "id", "CASCADE",
                                "CASCADE"}}});
  // There are no foreign keys, and the device and point names are stored in the row itself, so a
  // record stays readable after its point is deleted.
  t.push_back(Table{"operate_records",
                    {Text("id", 36), Text("device_id", 50), Text("point_id", 50), Text("value", 50),
                     Text("user_id", 50), Col("created_at", ColType::Time), Text("device_name", 50),
                     Text("point_name", 50)},
                    {"id"}});
  t.push_back(Table{"mqtt_states", {Col("id", ColType::KeyText), Col("last_active", ColType::Time)}, {"id"}});
  t.push_back(ProductsTable());
  return t;
}

}  // namespace corvane::models

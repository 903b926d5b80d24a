// Fuzz entry for MEWTOCOL-COM replies: the input is the PLC's answer to each of the four
// operations (the link takes it up to its first CR), and the parser on its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/dtu.h"
#include "net/fake_conn.h"
#include "protocol/mewtocol/mewtocol.h"

using namespace corvane;
using namespace corvane::protocol::mewtocol;
using corvane::testing::FakeConn;
using corvane::testing::FakeDtuServer;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto r = parseResponse(in)) Check(r->station.size() == 2 && r->code.size() == 2 && r->data.size() + 9 == size);

  auto server = std::make_shared<FakeDtuServer>();
  auto conn = std::make_shared<FakeConn>();
  server->Register("d", conn);
  auto option = std::make_shared<Option>();
  option->DTUServer = server;
  option->ReadTimeout = std::chrono::milliseconds(1);
  option->IdleTimeout = {};
  option->Station = 1;
  auto h = NewDTUClient("d", option);
  conn->SetResponder([&](auto, FakeConn& c) { c.Feed(Bytes(data, data + size)); });
  if (auto words = h->ReadData("D", 0, 2)) Check(words->size() == 4);
  if (auto states = h->ReadStatus("X", 10, 20)) Check(states->size() == 20);
  const uint8_t two[] = {0x12, 0x34};
  (void)h->WriteData("D", 0, two);
  (void)h->WriteStatus("Y", 3, {true, false});
  (void)h->Close();
  return 0;
}

// Fuzz entry for Host Link responses: the input is the PLC's answer to a read and to a write
// (cut into frames at each CR, as the link reads them), and the parser on its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/dtu.h"
#include "net/fake_conn.h"
#include "protocol/hostlink/hostlink.h"

using namespace corvane;
using namespace corvane::protocol::hostlink;
using corvane::testing::FakeConn;
using corvane::testing::FakeDtuServer;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto r = parseResponse(in)) Check(r->unit.size() == 2 && r->header.size() == 2 && r->end_code.size() == 2 &&
                                        r->data.size() + 11 == size);

  auto server = std::make_shared<FakeDtuServer>();
  auto conn = std::make_shared<FakeConn>();
  server->Register("d", conn);
  auto option = std::make_shared<Option>();
  option->DTUServer = server;
  option->ReadTimeout = std::chrono::milliseconds(1);
  option->IdleTimeout = {};
  auto h = NewDTUClient("d", option);
  // Every frame sent is answered by the whole input: the link takes it up to each CR in turn.
  conn->SetResponder([&](auto, FakeConn& c) { c.Feed(Bytes(data, data + size)); });
  if (auto words = h->Read("D", 0, 2)) Check(words->size() == 4);
  const uint8_t two[] = {0x12, 0x34};
  (void)h->Write("D", 0, two);
  (void)h->Close();
  return 0;
}

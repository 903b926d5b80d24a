// The real tarnbridge program: its start lines and service on the port it was given, a second
// instance on a taken port, flags it does not know, a peer that sends nothing, the shared key
// read from a file on a loopback-only listener, and -regist where COM components cannot be
// registered; the default port when no flag is given.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "protocol/opcproxy/client.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace corvane;
using namespace std::chrono_literals;
namespace op = corvane::protocol::opcproxy;
using corvane::testing::Child;

namespace {

// Waits (reading its output) until the program accepts on the port.
bool Listening(Child& c, int port) {
  // The predicate ignores the text and tries a real connection each time. WaitFor reads both pipes
  // between tries, so the program cannot stall on a full pipe, and it gives up early once both
  // pipes have closed.
  return c.WaitFor([&](const std::string&) { return corvane::testing::PortOpen(port); }, 10s);
}

// Dials anew for each call, so anything that lasts from one call to the next, such as a ChannelID,
// must be held by the program and not by the connection. A failed dial and a failed call come back
// as the same kind of error.
Result<Json> Call(const std::string& addr, const std::string& key, const std::string& method, const Json& params) {
  auto c = op::RpcClient::Dial(addr, key, 3s);
  if (!c) return std::unexpected(c.error());
  return (*c)->Call(method, params, 5s);
}

TEST(TarnbridgeProgram, ServesOnItsPortAndRefusesASecondInstance) {
  const int port = corvane::testing::FreePort();
  // The empty map leaves the program only PATH and the sanitizer options. Child's destructor kills
  // and reaps it, also when an ASSERT leaves the test early.
  Child tb(TARNBRIDGE_BINARY, {"-rpc.port", std::to_string(port)}, {});
  ASSERT_TRUE(tb.Started());
  ASSERT_TRUE(Listening(tb, port)) << tb.out() << tb.err();
  // The newline is part of the match, so a longer number that merely begins with this port does
  // not pass.
  const std::string started = "启动服务: " + std::to_string(port) + "\n";
  // The program folder on standard error.
  const std::string folder = std::filesystem::path(TARNBRIDGE_BINARY).parent_path().string();
  // Both lines may reach their pipes a moment after the port opens.
  tb.WaitFor([&](const std::string& err) { return err.find(folder) != std::string::npos && tb.out().find(started) != std::string::npos; },
             5s);
  // The result of the wait is not used; these two checks decide, and show which of the lines is
  // missing.
  EXPECT_NE(tb.out().find(started), std::string::npos) << tb.out();
  EXPECT_NE(tb.err().find(folder), std::string::npos) << tb.err();

  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto servers = Call(addr, "", "OpcProxy.GetOPCServers", {{"Node", "localhost"}});
  ASSERT_TRUE(servers) << servers.error().What();
  EXPECT_EQ((*servers)["Servers"], Json({"Corvane.Simulation.1", "Corvane.Simulation.2"}));
  ASSERT_TRUE(tb.WaitFor([](const std::string& err) { return err.find("client connected: 127.0.0.1") != std::string::npos; }, 5s))
      << tb.err();

  Child second(TARNBRIDGE_BINARY, {"-rpc.port", std::to_string(port)}, {});
  // Wait kills the process after 10 s and then reports code -1, so a second instance that hangs
  // fails the next check instead of blocking the run.
  auto e = second.Wait(10s);
  EXPECT_EQ(e.code, 1) << second.err();
  EXPECT_NE(second.err().find("failed to listen: "), std::string::npos) << second.err();
  EXPECT_NE(second.err().find("Address already in use"), std::string::npos) << second.err();

  Child unknown(TARNBRIDGE_BINARY, {"-port", "1"}, {});
  auto u = unknown.Wait(10s);
  // A bad command line ends with 2, while the failure to listen above ends with 1.
  EXPECT_EQ(u.code, 2);
  EXPECT_NE(unknown.err().find("flag provided but not defined: -port"), std::string::npos) << unknown.err();
  EXPECT_NE(unknown.err().find("rpc server port"), std::string::npos) << unknown.err();

  // The first instance still serves.
  EXPECT_TRUE(Call(addr, "", "OpcProxy.Keepalive", {{"ChannelID", "x"}})) << tb.err();
}

TEST(TarnbridgeProgram, SilentPeerHoldsOnlyItsOwnTask) {
  const int port = corvane::testing::FreePort();
  Child tb(TARNBRIDGE_BINARY, {"-rpc.port", std::to_string(port)}, {});
  ASSERT_TRUE(Listening(tb, port)) << tb.err();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A length that promises more than will ever come.
  const unsigned char partial[] = {0, 0, 1, 0, '{'};
  // The first four bytes are the length: 256 read high byte first, 65536 read low byte first. Only
  // one byte of content follows, so the reader is left waiting either way. The socket stays open
  // during the calls below, since closing it would turn the wait into an end of input.
  ASSERT_EQ(::send(fd, partial, sizeof partial, 0), static_cast<ssize_t>(sizeof partial));
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  // Init, Connect and ReadItem build on each other through channel "c", though each goes over its
  // own connection.
  auto r = Call(addr, "", "OpcProxy.Init", {{"ChannelID", "c"}, {"Server", "Corvane.Simulation.1"}});
  EXPECT_TRUE(r) << r.error().What();
  EXPECT_TRUE(Call(addr, "", "OpcProxy.Connect", {{"ChannelID", "c"}, {"Tags", {"Line1.Count"}}}));
  auto v = Call(addr, "", "OpcProxy.ReadItem", {{"ChannelID", "c"}, {"Tag", "Line1.Count"}});
  ASSERT_TRUE(v);
  // The value travels as text, not as a JSON number.
  EXPECT_EQ((*v)["Value"], "42");
  ::close(fd);
}

TEST(TarnbridgeProgram, SharedKeyFromAFileOnALoopbackListener) {
  corvane::testing::TempDir dir("tarnbridge-key");
  const std::string key_file = (std::filesystem::path(dir.Path()) / "key").string();
  // The spaces and the newline are not part of the key: the bare "proxy-key-1" has to be accepted
  // below, so the program must trim what it reads. The temporary stream closes at the end of this
  // statement, which puts the text in the file before the program starts.
  std::ofstream(key_file) << "  proxy-key-1\n";
  const int port = corvane::testing::FreePort();
  Child tb(TARNBRIDGE_BINARY, {"-rpc.port", std::to_string(port), "-rpc.addr", "127.0.0.1", "-rpc.keyfile", key_file}, {});
  ASSERT_TRUE(Listening(tb, port)) << tb.err();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto refused = Call(addr, "", "OpcProxy.GetOPCServers", {{"Node", "localhost"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "unauthorized");
  // Differs from the real key in its last character only, and gets the same message as no key at
  // all.
  auto wrong = Call(addr, "proxy-key-2", "OpcProxy.GetOPCServers", {{"Node", "localhost"}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "unauthorized");
  auto ok = Call(addr, "proxy-key-1", "OpcProxy.GetOPCServers", {{"Node", "localhost"}});
  ASSERT_TRUE(ok) << ok.error().What();
  EXPECT_EQ((*ok)["Servers"].size(), 2u);
  EXPECT_EQ(tb.err().find("proxy-key-1"), std::string::npos) << "the key is never printed";
  EXPECT_EQ(tb.out().find("proxy-key-1"), std::string::npos);

  // The folder is fresh, so the name with ".none" does not exist; port 0 names no fixed port, so a
  // port in use cannot be the cause of the exit.
  Child missing(TARNBRIDGE_BINARY, {"-rpc.port", "0", "-rpc.keyfile", key_file + ".none"}, {});
  EXPECT_EQ(missing.Wait(15s).code, 1) << missing.err();
  EXPECT_NE(missing.err().find("cannot read the key file"), std::string::npos) << missing.err();
}

TEST(TarnbridgeProgram, RegistFailsWhereComponentsCannotBeRegistered) {
  // Taken before the start, so the time measured below includes the launch; only a lower bound is
  // checked.
  auto t0 = std::chrono::steady_clock::now();
  Child tb(TARNBRIDGE_BINARY, {"-regist", "-rpc.port", "0"}, {});
  // The limit must stay well above the 5 s hold, or Wait would kill the program and the code would
  // be -1.
  auto e = tb.Wait(20s);
  EXPECT_EQ(e.code, 1) << tb.err();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 5s) << "the error stays on screen for 5 s";
  EXPECT_NE(tb.out().find("install gbda_aut.dll\n"), std::string::npos) << tb.out();
  EXPECT_NE(tb.err().find("ERRO"), std::string::npos) << tb.err();
  // When the program ends by itself, Wait has read its output to the end, so the absence of the
  // line is conclusive.
  EXPECT_EQ(tb.out().find("启动服务"), std::string::npos) << "nothing is served";
}

TEST(TarnbridgeDefaultPort, ListensOn5000WithoutFlags) {
  Child tb(TARNBRIDGE_BINARY, {}, {});
  // Port 5000 must be free on the machine beforehand, as Listening is content with any listener
  // there. FreePort draws from 20000 to 32000 and so never hands it to another test.
  ASSERT_TRUE(Listening(tb, 5000)) << tb.out() << tb.err();
  EXPECT_NE(tb.out().find("启动服务: 5000\n"), std::string::npos) << tb.out();
  EXPECT_TRUE(Call("127.0.0.1:5000", "", "OpcProxy.Keepalive", {{"ChannelID", "x"}}));
}

}  // namespace

// The gateway's OPC UA client certificate: made once in "./opcua/client", never replaced, with
// the subject and application URI the collector presents (checked with openssl x509).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "driver/opcua/client_cert.h"
#include "support/process.h"
#include "opcua/secure/cert_files.h"

namespace {

namespace secure = corvane::opcua::secure;
using namespace std::chrono_literals;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(OpcUaClientCert, MadeOnceWithTheClientIdentity) {
  corvane::testing::TempDir root;
  std::string dir = root.Path() + "/opcua/client";
  corvane::driver::opcua::PrepareClientCert(dir);
  secure::CertificateFiles f{dir};
  struct stat st {};
  ASSERT_EQ(::stat(f.Key().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(f.Der().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto cert = secure::Certificate::Load(f.Der());
  ASSERT_TRUE(cert);
  EXPECT_EQ(*cert, *secure::Certificate::Load(f.Pem()));
  EXPECT_TRUE(secure::PrivateKey::Load(f.Key())->Matches(*cert));
  EXPECT_EQ(cert->ApplicationUri(), "urn:velmora:Corvane:UaClient");
  EXPECT_TRUE(cert->ValidAt(std::chrono::system_clock::now() + std::chrono::hours(24 * 365 * 19)));

  corvane::testing::ChildProcess openssl;
  ASSERT_TRUE(openssl.Start({"/usr/bin/openssl", "x509", "-inform", "der", "-in", f.Der(), "-noout", "-text", "-nameopt", "RFC2253"}));
  while (openssl.ReadLine(10s)) {
  }
  for (const char* want : {"Subject: subjectAltName=urn:velmora:Corvane:UaClient,CN=Corvane OPC UA Client,OU=OPC UA Client,O=VELMORA,C=CN",
                           "URI:urn:velmora:Corvane:UaClient", "CA:FALSE", "Public-Key: (2048 bit)",
                           "TLS Web Server Authentication, TLS Web Client Authentication"})
    EXPECT_NE(openssl.Output().find(want), std::string::npos) << want << "\n" << openssl.Output();

  // Existing files are never replaced.
  std::string before = Slurp(f.Pem());
  corvane::driver::opcua::PrepareClientCert(dir);
  EXPECT_EQ(Slurp(f.Pem()), before);
}

TEST(OpcUaClientCert, AKeyThatCannotBeWrittenLeavesNoCertificate) {
  corvane::testing::TempDir root;
  std::string dir = root.Path() + "/opcua/client";
  secure::CertificateFiles f{dir};
  // A folder where the key goes: its rename fails as a full disk would.
  std::filesystem::create_directories(f.Key());
  corvane::driver::opcua::PrepareClientCert(dir);
  EXPECT_FALSE(std::filesystem::exists(f.Pem())) << "a certificate without its key would never be made again";
  std::filesystem::remove(f.Key());
  corvane::driver::opcua::PrepareClientCert(dir);
  auto cert = secure::Certificate::Load(f.Pem());
  ASSERT_TRUE(cert) << "the next start makes the pair";
  EXPECT_TRUE(secure::PrivateKey::Load(f.Key())->Matches(*cert));
  for (const auto& e : std::filesystem::directory_iterator(dir))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << "no temporary file is left: " << e.path();
}

// The gateway makes the pair in a run of the program itself; the child's error comes back as
// its own would.
TEST(OpcUaClientCert, MadeByARunOfTheProgram) {
  namespace ua = corvane::driver::opcua;
  corvane::testing::TempDir root;
  const std::string dir = root.Path() + "/opcua/client";
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(ua::GenClientCertIn(CORVANE_BINARY, dir)) << "the program makes the pair";
  secure::CertificateFiles f{dir};
  auto cert = secure::Certificate::Load(f.Pem());
  ASSERT_TRUE(cert);
  EXPECT_TRUE(secure::PrivateKey::Load(f.Key())->Matches(*cert));
  EXPECT_EQ(cert->ApplicationUri(), "urn:velmora:Corvane:UaClient");

  // A folder where the key goes: the same error as made here, and no certificate.
  const std::string bad = root.Path() + "/bad";
  secure::CertificateFiles b{bad};
  std::filesystem::create_directories(b.Key());
  auto here = ua::GenClientCert(bad);
  ASSERT_FALSE(here);
  auto child = ua::GenClientCertIn(CORVANE_BINARY, bad);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().What(), here.error().What());
  EXPECT_FALSE(std::filesystem::exists(b.Pem()));

  const struct {
    std::string program, error;
  } failures[] = {
      {"/bin/false", "exit status 1"},
      {root.Path() + "/missing", "exec: " + root.Path() + "/missing: No such file or directory"},
  };
  for (const auto& c : failures) {
    auto r = ua::GenClientCertIn(c.program, dir);
    ASSERT_FALSE(r) << c.program;
    EXPECT_EQ(r.error().What(), c.error);
  }

  // The child gets none of the gateway's descriptors (a listening socket would outlive a stop).
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);
  const std::string probe = root.Path() + "/probe.sh";
  {
    std::ofstream(probe) << "#!/bin/sh\nif [ -e /proc/$$/fd/" << leak[1]
                         << " ]; then echo inherited >&2; else echo closed >&2; fi\nexit 1\n";
  }
  std::filesystem::permissions(probe, std::filesystem::perms::owner_all);
  auto r = ua::GenClientCertIn(probe, dir);
  ::close(leak[0]);
  ::close(leak[1]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "closed");
}

}  // namespace

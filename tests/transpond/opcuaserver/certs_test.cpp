// The server certificate files and the client-certificate archive, checked with our own parser
// and with openssl x509.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "fixture.h"
#include "support/process.h"
#include "opcua/secure/cert_files.h"
#include "transpond/opcuaserver/opcuaserver.h"

namespace {

using namespace corvane::opcuaserver_test;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

unsigned Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The whole output of openssl with these arguments.
std::string OpenSsl(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/openssl");
  corvane::testing::ChildProcess p;
  if (!p.Start(args)) return "cannot start openssl";
  while (p.ReadLine(10s)) {
  }
  return p.Output();
}

TEST(OpcUaServerCertificates, ServerCertificateFilesModesAndFields) {
  corvane::testing::TempDir dir;
  secure::CertificateFiles files{dir.Path()};
  ASSERT_TRUE(ous::GenerateServerCert(0, std::chrono::hours(24 * 3650), dir.Path()));
  EXPECT_EQ(Mode(files.Der()), 0644u);
  EXPECT_EQ(Mode(files.Pem()), 0644u);
  EXPECT_EQ(Mode(files.Key()), 0600u) << "the key is readable by its owner only";
  for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << "no temporary file is left: " << e.path();

  auto pem = secure::Certificate::Load(files.Pem());
  auto der = secure::Certificate::Load(files.Der());
  auto key = secure::PrivateKey::Load(files.Key());
  ASSERT_TRUE(pem && der && key);
  EXPECT_EQ(*pem, *der);
  EXPECT_TRUE(key->Matches(*pem));
  EXPECT_EQ(pem->KeyBytes(), 256u) << "0 bits means 2048";
  EXPECT_TRUE(Slurp(files.Key()).starts_with("-----BEGIN RSA PRIVATE KEY-----")) << "PKCS #1";
  EXPECT_EQ(pem->ApplicationUri(), "urn:velmora:Corvane:UaServer");
  EXPECT_TRUE(pem->SignedBy(*pem)) << "self-signed";

  std::string text = OpenSsl({"x509", "-in", files.Pem(), "-noout", "-text", "-nameopt", "RFC2253"});
  for (const char* want : {"Subject: CN=Corvane OPC UA Server,OU=Corvane,O=VELMORA,C=CN",
                           "Issuer: CN=Corvane OPC UA Server,OU=Corvane,O=VELMORA,C=CN",
                           "Digital Signature, Non Repudiation, Key Encipherment, Data Encipherment, Certificate Sign",
                           "TLS Web Server Authentication, TLS Web Client Authentication", "CA:FALSE",
                           "URI:urn:velmora:Corvane:UaServer", "Public-Key: (2048 bit)"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  std::string dates = OpenSsl({"x509", "-in", files.Der(), "-inform", "der", "-noout", "-checkend",
                               std::to_string(3649LL * 24 * 3600)});
  EXPECT_NE(dates.find("will not expire"), std::string::npos) << dates;

  // A new certificate replaces all three files; a requested size is kept.
  ASSERT_TRUE(ous::GenerateServerCert(3072, std::chrono::hours(24), dir.Path()));
  auto again = secure::Certificate::Load(files.Pem());
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again == *pem);
  EXPECT_EQ(again->KeyBytes(), 384u);
  EXPECT_TRUE(secure::PrivateKey::Load(files.Key())->Matches(*again));

  // A folder that does not exist is the file error.
  auto missing = ous::GenerateServerCert(2048, std::chrono::hours(24), dir.Path() + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().What().find("no such file or directory"), std::string::npos) << missing.error().What();

  // A key that cannot be written (here a folder in its place) leaves no certificate behind, so the
  // next start of the server makes the pair instead of finding a certificate without its key.
  corvane::testing::TempDir fresh;
  std::filesystem::create_directories(fresh.Path() + "/key.pem");
  EXPECT_FALSE(ous::GenerateServerCert(2048, std::chrono::hours(24), fresh.Path()));
  EXPECT_FALSE(std::filesystem::exists(fresh.Path() + "/cert.pem"));
}

TEST(OpcUaServerCertificates, ClientCertificateArchive) {
  corvane::testing::TempDir dir;
  ASSERT_TRUE(ous::GenerateServerCert(2048, std::chrono::hours(24 * 3650), dir.Path()));
  auto server = *secure::Certificate::Load(dir.Path() + "/cert.pem");
  corvane::Result<> r;
  std::string zip = ArchiveBytes(dir.Path(), &r);
  ASSERT_TRUE(r) << r.error().What();
  auto entries = Unzip(zip);
  std::vector<std::string> names;
  for (auto& e : entries) {
    names.push_back(e.name);
    EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
  }
  ASSERT_EQ(names, (std::vector<std::string>{"cert.cer", "cert.key", "UaExpert/cert.der", "UaExpert/key.pem", "server.cer"}));
  const auto& cer = entries[0].data;
  EXPECT_TRUE(cer.starts_with("-----BEGIN CERTIFICATE-----"));
  EXPECT_TRUE(entries[1].data.starts_with("-----BEGIN RSA PRIVATE KEY-----"));
  EXPECT_EQ(entries[1].data, entries[3].data);
  EXPECT_EQ(entries[4].data, Slurp(dir.Path() + "/cert.pem")) << "server.cer is the server's file as read";

  auto cert = *secure::Certificate::FromPem(cer);
  EXPECT_EQ(cert, *secure::Certificate::FromDer(entries[2].data));
  auto key = *secure::PrivateKey::FromPem(entries[1].data);
  EXPECT_TRUE(key.Matches(cert));
  EXPECT_EQ(cert.KeyBytes(), 256u);
  EXPECT_TRUE(cert.SignedBy(server));
  EXPECT_FALSE(cert.SignedBy(cert));
  EXPECT_TRUE(cert.ValidAt(std::chrono::system_clock::now() + std::chrono::hours(24 * 365 * 19)));
  EXPECT_FALSE(cert.ValidAt(std::chrono::system_clock::now() + std::chrono::hours(24 * (365 * 20 + 6))));

  std::string tmp = dir.Path() + "/client.pem";
  std::ofstream(tmp) << cer;
  std::string text = OpenSsl({"x509", "-in", tmp, "-noout", "-text", "-serial", "-nameopt", "RFC2253"});
  // The extra subject attribute has type 2.5.29.17, which openssl names subjectAltName.
  for (const char* want : {"CN=Corvane OPC UA Client", "subjectAltName=urn:velmora:Corvane:UaClient",
                           "Issuer: CN=Corvane OPC UA Server,OU=Corvane,O=VELMORA,C=CN", "Digital Signature, Data Encipherment",
                           "TLS Web Client Authentication", "CA:FALSE"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  EXPECT_EQ(text.find("GlobalSign"), std::string::npos) << "our own subject, not another CA's name";
  auto serial = text.substr(text.find("serial=") + 7);
  serial = serial.substr(0, serial.find('\n'));
  EXPECT_LE(serial.size(), 16u) << "a 63-bit serial: " << serial;
  EXPECT_LT(std::stoull(serial, nullptr, 16), 1ULL << 63);

  // Two archives carry two different client keys.
  std::string zip2 = ArchiveBytes(dir.Path(), &r);
  ASSERT_TRUE(r);
  EXPECT_NE(Unzip(zip2)[1].data, entries[1].data);
}

TEST(OpcUaServerCertificates, ClientCertificateNeedsTheServerFiles) {
  corvane::testing::TempDir dir;
  corvane::Result<> r;
  (void)ArchiveBytes(dir.Path(), &r);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "failed to read tls ca cert: open " + dir.Path() + "/cert.pem: no such file or directory");

  ASSERT_TRUE(ous::GenerateServerCert(2048, std::chrono::hours(24), dir.Path()));
  std::filesystem::remove(dir.Path() + "/key.pem");
  (void)ArchiveBytes(dir.Path(), &r);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with("failed to read tls ca key: open ")) << r.error().What();

  std::ofstream(dir.Path() + "/key.pem") << "not a key";
  (void)ArchiveBytes(dir.Path(), &r);
  EXPECT_FALSE(r) << "a file without a PEM block";
  std::ofstream(dir.Path() + "/cert.pem") << "not a certificate";
  (void)ArchiveBytes(dir.Path(), &r);
  EXPECT_FALSE(r);
}

}  // namespace

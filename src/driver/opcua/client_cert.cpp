/*
 * Makes the self-signed client certificate, in this process or in a child run of a program, and
 * skips the work when the PEM file is already there. The child route passes a special argument and
 * a folder; the child answers with its exit code and error output, which the parent collects
 * through a pipe and returns as the error.
 */
#include "driver/opcua/client_cert.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "common/fs.h"
#include "log/log.h"
#include "opcua/secure/cert_files.h"
#include "util/spawn.h"

extern char** environ;

namespace corvane::driver::opcua {

namespace secure = corvane::opcua::secure;

Result<> GenClientCert(const std::string& dir) {
  auto key = secure::PrivateKey::GenerateRsa(2048);
  if (!key) return Fail(key.error());
  secure::CertificateRequest r;
  r.subject = {{"C", "CN"},
               {"O", "VELMORA"},
               {"OU", "OPC UA Client"},
               {"CN", std::string(kClientName)},
               {"2.5.29.17", std::string(kClientUri)}};
  r.application_uri = std::string(kClientUri);
  r.validity = secure::CalendarYears(20);
  r.serial = secure::RandomSerial(63);
  r.key_usage = "digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,keyCertSign";
  r.extended_key_usage = "serverAuth,clientAuth";
  auto cert = secure::CreateCertificate(r, *key, *key);
  if (!cert) return Fail(cert.error());
  return secure::WriteCertificateFiles({dir}, *cert, *key);
}

Result<> GenClientCertIn(const std::string& program, const std::string& dir) {
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) return Failf("exec: {}: {}", program, std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the order added: the pipe must be copied to stderr before the higher
  // descriptors, its original among them, are closed.
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  // The child needs none of the gateway's sockets and files.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  const util::ChildAttributes attr;
  std::string arg(kMakeClientCertArg);
  char* argv[] = {const_cast<char*>(program.c_str()), arg.data(), const_cast<char*>(dir.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, attr.get(), argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err[1]);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) {
    ::close(err[0]);
    return Failf("exec: {}: {}", program, std::strerror(rc));
  }
  std::string output;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(err[0], buf, sizeof buf);
    if (n > 0) {
      // Reading goes on after the cap so that a talkative child does not block on a full pipe. At
      // most 4095 + 512 = 4607 bytes are kept.
      if (output.size() < 4096) output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(err[0]);
  int status = 0;
  // Waiting comes after the pipe is drained; the other way round, a child stuck on a full pipe
  // would never exit.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Failf("wait for {}: {}", program, std::strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  if (!output.empty()) return Fail(output);
  if (WIFSIGNALED(status)) return Failf("killed by signal {}", WTERMSIG(status));
  return Failf("exit status {}", WEXITSTATUS(status));
}

int MakeClientCertMain(const char* dir) {
  if (auto r = GenClientCert(dir); !r) {
    std::fprintf(stderr, "%s\n", r.error().What().c_str());
    return 1;
  }
  return 0;
}

void PrepareClientCert(const std::string& dir, const CertMaker& make) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    log::Log().WithError(Error(ec.message())).Error("failed to create ./opcua/client directory");
    return;
  }
  // Only the PEM file is tested, so a folder that lacks just one of the other files is left as it
  // is.
  if (common::PathExists(secure::CertificateFiles{dir}.Pem())) return;
  if (auto r = make(dir); !r) log::Log().WithError(r.error()).Error("failed to create opc ua client cert");
}

}  // namespace corvane::driver::opcua

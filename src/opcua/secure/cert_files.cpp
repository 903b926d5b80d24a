#include "opcua/secure/cert_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace corvane::opcua::secure {

namespace {

// The system's reason in the lower-case form of the other file errors ("no such file or directory").
std::string Reason(int e) {
  std::string r = std::strerror(e);
  if (!r.empty()) r[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(r[0])));
  return r;
}

}  // namespace

Result<> WriteFileAtomically(const std::string& path, std::string_view data, unsigned mode) {
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());  // 0600 until the mode below
  if (fd < 0) return Failf("open {}: {}", path, Reason(errno));
  auto fail = [&](const char* what) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Failf("{} {}: {}", what, path, Reason(e));
  };
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("chmod");
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Failf("close {}: {}", path, Reason(e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Failf("rename {}: {}", path, Reason(e));
  }
  return {};
}

Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("open {}: {}", path, Reason(errno));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return Failf("read {}: {}", path, Reason(EIO));
  return s.str();
}

Result<> WriteCertificateFiles(const CertificateFiles& files, const Certificate& cert, const PrivateKey& key) {
  // The PEM certificate goes last: its presence means "made" to the callers that make a missing
  // pair, so a write cut short (a full disk, a crash) leaves no certificate without its key.
  if (auto r = WriteFileAtomically(files.Key(), key.PemPkcs1(), 0600); !r) return r;
  (void)WriteFileAtomically(files.Der(), cert.Der(), 0644);
  return WriteFileAtomically(files.Pem(), cert.Pem(), 0644);
}

std::chrono::seconds CalendarYears(int years, std::chrono::system_clock::time_point from) {
  using namespace std::chrono;
  auto day = floor<days>(from);
  year_month_day ymd{day};
  year_month_day later = ymd + std::chrono::years{years};
  if (!later.ok()) later = later.year() / later.month() / last;  // 29 February into a common year
  return duration_cast<seconds>(sys_days{later} - day);
}

std::string RandomSerial(int bits) {
  if (bits < 8) bits = 8;
  size_t bytes = static_cast<size_t>(bits + 7) / 8;
  std::string s = RandomBytes(bytes);
  int spare = static_cast<int>(bytes * 8) - bits;
  s[0] = static_cast<char>(static_cast<unsigned char>(s[0]) & (0xFFu >> spare));
  if (s.find_first_not_of('\0') == std::string::npos) s.back() = 1;  // never zero
  return s;
}

}  // namespace corvane::opcua::secure

/*
 * Appends data to one file of limited size and renames that file aside when the next write would
 * not fit. Write opens the file on demand and checks the size; RotateLocked closes it, lets
 * OpenNew rename and recreate it, and then has Mill delete surplus old files. Old files are known
 * by name alone, through prefix, time stamp and extension. An fd_ of -1 means that no file is
 * open, and a failed rotation leaves it so, which sends the next Write through OpenExistingOrNew.
 * The helpers that change fd_ or size_ expect the caller to hold mu_.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "log/filelog/filelog.h"

namespace corvane::log::filelog {

namespace {

constexpr std::string_view kTimePattern = "%Y-%m-%dT%H-%M-%S.%L";

Error SysError(std::string_view op, const std::string& path) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(errno)));
}

Result<> MkdirAll(const std::string& dir) {
  if (dir.empty()) return {};
  std::string part;
  size_t pos = 0;
  // Creates each leading path in turn: "/var/log" gives an empty part, which is skipped, then
  // "/var" and "/var/log". A path that exists already is no error.
  while (pos <= dir.size()) {
    size_t slash = dir.find('/', pos);
    if (slash == std::string::npos) slash = dir.size();
    part = dir.substr(0, slash);
    pos = slash + 1;
    if (part.empty() || part == "." || part == "..") continue;
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(SysError("mkdir", part));
  }
  return {};
}

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// "2006-01-02T15-04-05.000" in UTC.
std::optional<Time> ParseBackupTime(std::string_view s) {
  int y, mo, d, h, mi, se, ms;
  if (s.size() != 23 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != '-' || s[16] != '-' || s[19] != '.')
    return std::nullopt;
  if (!Digits(s, 0, 4, y) || !Digits(s, 5, 2, mo) || !Digits(s, 8, 2, d) || !Digits(s, 11, 2, h) ||
      !Digits(s, 14, 2, mi) || !Digits(s, 17, 2, se) || !Digits(s, 20, 3, ms))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return std::nullopt;
  // Milliseconds become nanoseconds: 123 gives 123,000,000, and the largest value, 999,000,000,
  // still fits an int.
  return Time::Utc(y, mo, d, h, mi, se, ms * 1'000'000);
}

Result<> WriteAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("write", name));
    }
    // A write may take only part of the data, so the loop goes on with the rest. An error midway
    // leaves the earlier part in the file.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

SizeRotatingWriter::SizeRotatingWriter(RotationOptions opts) : opts_(std::move(opts)) {
  if (opts_.filename.empty()) opts_.filename = std::string(kLogFile);
  std::string base = opts_.filename;
  // The folder is split off first so that a dot in it is not taken for the extension.
  // "./corvane.log" gives dir_ ".", prefix_ "corvane-" and ext_ ".log"; a name without a dot
  // leaves ext_ empty.
  if (auto slash = base.rfind('/'); slash != std::string::npos) {
    dir_ = base.substr(0, slash);
    base = base.substr(slash + 1);
  }
  if (auto dot = base.rfind('.'); dot != std::string::npos) {
    prefix_ = base.substr(0, dot) + "-";
    ext_ = base.substr(dot);
  } else {
    prefix_ = base + "-";
  }
}

SizeRotatingWriter::~SizeRotatingWriter() { Close(); }

Time SizeRotatingWriter::Now() const { return opts_.clock ? opts_.clock() : Time::Now(); }

Result<> SizeRotatingWriter::Write(std::string_view data) {
  std::lock_guard lk(mu_);
  // Refused before any file is touched, since even a fresh file could not hold the data.
  if (data.size() > opts_.max_size) {
    return Failf("write length {} exceeds maximum file size {}", data.size(), opts_.max_size);
  }
  if (fd_ < 0) {
    if (auto r = OpenExistingOrNew(data.size()); !r) return r;
  }
  // Data that fills the file exactly still fits: with max_size 100 and size_ 90, 10 bytes are
  // appended but 11 cause a rotation.
  if (size_ + data.size() > opts_.max_size) {
    if (auto r = RotateLocked(); !r) return r;
  }
  auto r = WriteAll(fd_, data, opts_.filename);
  size_ += data.size();
  return r;
}

Result<> SizeRotatingWriter::Rotate() {
  std::lock_guard lk(mu_);
  return RotateLocked();
}

void SizeRotatingWriter::Close() {
  std::lock_guard lk(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<> SizeRotatingWriter::RotateLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (auto r = OpenNew(); !r) return r;
  // Mill follows the rename so that the file just set aside counts towards max_backups.
  Mill();
  return {};
}

Result<> SizeRotatingWriter::OpenExistingOrNew(size_t write_len) {
  Mill();
  struct stat st{};
  if (::stat(opts_.filename.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return std::unexpected(SysError("stat", opts_.filename));
  }
  // The coming write is counted too, so a leftover file of 95 bytes with a limit of 100 is rotated
  // before a write of 10.
  if (static_cast<uint64_t>(st.st_size) + write_len >= opts_.max_size) return RotateLocked();
  int fd = ::open(opts_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return OpenNew();  // cannot append: start a new file
  fd_ = fd;
  // Continues the count from the bytes already there, so the limit holds across restarts.
  size_ = static_cast<uint64_t>(st.st_size);
  return {};
}

Result<> SizeRotatingWriter::OpenNew() {
  if (auto r = MkdirAll(dir_); !r) return r;
  mode_t mode = 0644;
  struct stat st{};
  if (::stat(opts_.filename.c_str(), &st) == 0) {
    // The new file is requested with the old one's permission bits, so a mode changed by hand
    // carries over, subject to the umask.
    mode = st.st_mode & 0777;
    // The old file gets the time of rotation in its name; a taken name moves on by a millisecond.
    Time t = Now().InUtc();
    std::string backup;
    for (int i = 0; i < 1000; ++i) {  // a second's worth of names; then the last one is overwritten
      backup = (dir_.empty() ? "" : dir_ + "/") + prefix_ + t.Format(kTimePattern) + ext_;
      struct stat taken{};
      if (::lstat(backup.c_str(), &taken) != 0) break;
      t = t.Add(std::chrono::milliseconds(1));
    }
    if (::rename(opts_.filename.c_str(), backup.c_str()) != 0) return std::unexpected(SysError("rename", backup));
  }
  int fd = ::open(opts_.filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(SysError("open", opts_.filename));
  // Set only after both rename and open succeeded; the callers have closed the old descriptor or
  // never had one.
  fd_ = fd;
  size_ = 0;
  return {};
}

// Takes no lock and reads only fields set in the constructor. Mill depends on this, as it runs
// with mu_ held and would deadlock on a second lock.
std::vector<std::string> SizeRotatingWriter::Backups() const {
  struct Old {
    Time t;
    std::string name;
  };
  std::vector<Old> olds;
  std::string dir = dir_.empty() ? "." : dir_;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      // The length test keeps the subtraction below from wrapping round when prefix and extension
      // overlap or nothing lies between them. The live "corvane.log" drops out because it lacks
      // the "corvane-" prefix.
      if (n.size() <= prefix_.size() + ext_.size() || !n.starts_with(prefix_) || !n.ends_with(ext_)) continue;
      auto t = ParseBackupTime(n.substr(prefix_.size(), n.size() - prefix_.size() - ext_.size()));
      // A file such as "corvane-old.log" has no valid stamp and is left out, so Mill does not
      // delete it.
      if (!t) continue;
      olds.push_back({*t, (dir_.empty() ? "" : dir_ + "/") + std::string(n)});
    }
    ::closedir(d);
  }
  std::sort(olds.begin(), olds.end(), [](const Old& a, const Old& b) {
    return a.t != b.t ? a.t > b.t : a.name > b.name;
  });
  std::vector<std::string> out;
  for (auto& o : olds) out.push_back(std::move(o.name));
  return out;
}

void SizeRotatingWriter::Mill() {
  if (opts_.max_backups <= 0 && opts_.max_age.count() <= 0) return;
  auto olds = Backups();
  Time cutoff = Now().Add(-std::chrono::duration_cast<std::chrono::nanoseconds>(opts_.max_age));
  std::string dir_prefix = dir_.empty() ? "" : dir_ + "/";
  for (size_t i = 0; i < olds.size(); ++i) {
    // The list runs from newest to oldest, so with max_backups 3 the indexes 0 to 2 stay and those
    // from 3 on go.
    bool too_many = opts_.max_backups > 0 && i >= static_cast<size_t>(opts_.max_backups);
    bool too_old = false;
    if (opts_.max_age.count() > 0) {
      std::string_view n = olds[i];
      // Backups put the folder before each name; folder, prefix and extension are cut off again to
      // leave the bare time stamp.
      n.remove_prefix(dir_prefix.size() + prefix_.size());
      n.remove_suffix(ext_.size());
      auto t = ParseBackupTime(n);
      too_old = t && *t < cutoff;
    }
    if (too_many || too_old) ::unlink(olds[i].c_str());
  }
}

}  // namespace corvane::log::filelog

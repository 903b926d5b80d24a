/*
 * Writes entries into files named after the current period and deletes old ones on a schedule.
 * RotatingWriter works out the name at each write and switches files when it changes, so no timer
 * is needed for rotation. Cleaner lists one folder and judges files by modification time,
 * independently of the writer. Create joins the two in a FileHook whose scheduler runs the
 * cleaner, and InstallHourlyFiles attaches that hook to a logger. Stopping ends the cleaning only;
 * Fire still reaches the writer.
 */
#include "log/filerotator.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace corvane::log::filerotator {
namespace {

namespace fs = std::filesystem;

Clock OrNow(Clock c) {
  if (c) return c;
  return [] { return Time::Now(); };
}

std::string ErrnoText(int err) {
  std::string why = std::strerror(err);
  // Lowers the first letter so that the text reads on after a colon, as in "open x: permission
  // denied".
  if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z') why[0] = static_cast<char>(why[0] - 'A' + 'a');
  return why;
}

Result<> MkdirAll(const fs::path& dir) {
  if (dir.empty()) return {};
  fs::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
      return Failf("mkdir {}: {}", cur.string(), ErrnoText(errno));
    }
  }
  // mkdir also reports EEXIST for a plain file, so the final path is checked to be a folder.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Failf("mkdir {}: not a directory", dir.string());
  return {};
}

}  // namespace

RotatingWriter::RotatingWriter(std::string pattern, std::chrono::seconds period, Clock clock)
    : pattern_(std::move(pattern)), period_(period), clock_(OrNow(std::move(clock))) {}

RotatingWriter::~RotatingWriter() { Close(); }

Result<std::shared_ptr<RotatingWriter>> RotatingWriter::Create(std::string pattern, std::chrono::seconds period,
                                                               Clock clock) {
  if (pattern.empty()) return Fail("empty file name pattern");
  if (period <= std::chrono::seconds::zero()) return Fail("rotation period must be positive");
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') continue;
    if (i + 1 == pattern.size()) return Failf("invalid file name pattern {}: trailing %", pattern);
    // Steps over the conversion letter, so "%%Y" is read as an escaped percent sign followed by a
    // plain Y.
    char c = pattern[++i];
    if (std::string_view("YmdHMS%").find(c) == std::string_view::npos)
      return Failf("invalid file name pattern {}: unknown conversion %{}", pattern, c);
  }
  return std::shared_ptr<RotatingWriter>(new RotatingWriter(std::move(pattern), period, std::move(clock)));
}

Result<> RotatingWriter::Write(std::string_view data) {
  // With a period of one hour, 09:37 becomes 09:00, so all writes of that hour get the same name,
  // such as "20240506-0900.log".
  const Time base = clock_().InLocal().Truncate(period_);
  std::string name = base.Format(pattern_);
  std::lock_guard lk(mu_);
  if (fd_ < 0 || name != name_) {
    if (auto r = MkdirAll(fs::path(name).parent_path()); !r) return r;
    // O_APPEND lets a process restarted within the same period continue the file instead of
    // overwriting its start.
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return Failf("open {}: {}", name, ErrnoText(errno));
    // The old file is closed only once the new one is open. If opening fails, fd_ and name_ keep
    // their values and the next Write tries the new name again.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    name_ = std::move(name);
  }
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("write {}: {}", name_, ErrnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string RotatingWriter::CurrentName() const {
  std::lock_guard lk(mu_);
  return name_;
}

void RotatingWriter::Close() {
  std::lock_guard lk(mu_);
  if (fd_ >= 0) ::close(fd_);
  // The next Write sees the negative descriptor and opens a file again, even within the same
  // period.
  fd_ = -1;
  name_.clear();
}

Result<Cleaner> Cleaner::Create(std::string pattern, std::chrono::seconds max_age, Clock clock) {
  if (pattern.empty()) return Fail("empty file pattern");
  if (max_age <= std::chrono::seconds::zero()) return Fail("maximum age must be positive");
  fs::path p(pattern);
  std::string dir = p.parent_path().string();
  std::string name = p.filename().string();
  if (name.empty()) return Failf("file pattern {} names no file", pattern);
  // Run opens the folder by its literal name and matches wildcards against file names only, so a
  // wildcard here would not be expanded.
  if (dir.find_first_of("*?[") != std::string::npos) return Failf("wildcards in the folder of {}", pattern);
  Cleaner c;
  c.dir_ = dir.empty() ? "." : dir;
  c.name_pattern_ = name;
  c.max_age_ = max_age;
  c.clock_ = OrNow(std::move(clock));
  return c;
}

Cleaner::Outcome Cleaner::Run() const {
  Outcome out;
  std::vector<std::string> names;
  std::error_code ec;
  // Names are collected before anything is deleted, so the folder does not change under the
  // iterator. The error_code overloads keep a failing listing from throwing.
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    // FNM_PERIOD makes a leading dot match only a literal dot, so "*.log" passes over
    // ".hidden.log".
    if (::fnmatch(name_pattern_.c_str(), n.c_str(), FNM_PERIOD) == 0) names.push_back(std::move(n));
  }
  // A missing or unreadable folder matches nothing, as with a glob.
  std::sort(names.begin(), names.end());
  // One clock reading serves the whole run, so all files are measured against the same moment.
  const Time now = clock_();
  const int64_t max_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(max_age_).count();
  for (const auto& n : names) {
    std::string path = (fs::path(dir_) / n).lexically_normal().string();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      out.error = Error(fmt::format("stat {}: {}", path, ErrnoText(errno)));
      return out;
    }
    Time mtime = Time::FromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
    // A file aged exactly max_age stays. At 72 hours the limit is 259,200,000,000,000 ns, well
    // within int64_t.
    if (now.Sub(mtime).count() <= max_ns) continue;
    if (std::filesystem::remove(path, ec); ec) {
      // Files deleted before the failure remain listed in removed, so the caller can report both.
      out.error = Error(fmt::format("remove {}: {}", path, ec.message()));
      return out;
    }
    out.removed.push_back(path);
  }
  return out;
}

Result<> FileHook::Fire(const Entry& e) { return writer_->Write(FormatPlain(e, "")); }

void FileHook::Stop() {
  if (scheduler_) scheduler_->Stop();
}

Result<std::shared_ptr<FileHook>> Create(const Options& opts) {
  Clock clock = OrNow(opts.clock);
  auto writer = RotatingWriter::Create(opts.dir + "/%Y%m%d-%H%M.log", std::chrono::hours(1), clock);
  if (!writer) return Fail("create logrotator writer error:" + writer.error().What());
  auto cleaner = Cleaner::Create(opts.dir + "/*.log", std::chrono::hours(72), clock);
  if (!cleaner) return Fail("create logrotator cleaner error:" + cleaner.error().What());

  auto hook = std::shared_ptr<FileHook>(new FileHook());
  hook->writer_ = std::move(*writer);
  hook->scheduler_ = std::make_unique<CronScheduler>(CronScheduler::Options{clock, opts.max_wait});
  Log report = opts.logger ? Log(*opts.logger, {}) : Log();
  // The job owns its cleaner and log and does not capture the hook. A shared pointer to the hook
  // would form a cycle, as the hook owns the scheduler that holds the job.
  auto job = [c = std::move(*cleaner), report] {
    auto out = c.Run();
    for (const auto& name : out.removed) report.Info("{} deleted\n", name);
    if (out.error) report.Info("{}", out.error->What());
  };
  // The fields are minute 5, hour 1 and every day. The job is added before Start, and a failure
  // here returns with no task started.
  if (auto r = hook->scheduler_->Add("5 1 * * *", std::move(job)); !r)
    return Fail("create logrotator cleaner error:" + r.error().What());
  hook->scheduler_->Start();
  return hook;
}

std::shared_ptr<FileHook> NewHook(const Options& opts) {
  auto hook = Create(opts);
  if (!hook) {
    Log report = opts.logger ? Log(*opts.logger, {}) : Log();
    // The dereference after this block relies on Fatal ending the process, because hook holds an
    // error here.
    report.Fatal("{}", hook.error().What());
  }
  return *hook;
}

}  // namespace corvane::log::filerotator

namespace corvane::log {
namespace {

std::mutex& InstalledMu() {
  static std::mutex m;
  return m;
}
std::vector<std::shared_ptr<filerotator::FileHook>>& Installed() {
  static std::vector<std::shared_ptr<filerotator::FileHook>> v;
  return v;
}

}  // namespace

void InstallHourlyFiles(const filerotator::Options& opts) {
  auto hook = filerotator::NewHook(opts);
  Logger& logger = opts.logger ? *opts.logger : Std();
  logger.AddHook(hook);
  {
    std::lock_guard lk(InstalledMu());
    // The list shares ownership of the hook, which lets StopHourlyFiles reach it without going
    // through the logger.
    Installed().push_back(hook);
  }
  std::weak_ptr<filerotator::FileHook> weak = hook;
  // The handler holds a weak pointer, so it does nothing if the hook is already gone.
  logger.RegisterExitHandler([weak] {
    if (auto h = weak.lock()) h->Stop();
  });
}

void StopHourlyFiles() {
  std::vector<std::shared_ptr<filerotator::FileHook>> hooks;
  {
    std::lock_guard lk(InstalledMu());
    // The list is copied under the lock and the hooks are stopped outside it, so a Stop that takes
    // time does not hold up InstallHourlyFiles in another thread.
    hooks = Installed();
  }
  for (auto& h : hooks) h->Stop();
}

}  // namespace corvane::log

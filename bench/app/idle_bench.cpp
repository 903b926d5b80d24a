// Corvane idle with the web server up on SQLite: the time from start to "Startup complete" and the
// resident memory a few seconds later, with the shared libraries that take most of it; once for the
// first start in an empty folder, once for a restart and once more after a login.
// Goals: start-up under 300 ms, idle resident memory under 10 MB.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/ports.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;

// Sends one request to the program's web server: true when it answers 200.
bool Answers(int port, const std::string& req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n") {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (ok) {
    ok = send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
    char buf[16] = {};
    ok = ok && recv(fd, buf, sizeof buf - 1, 0) > 0 && std::string(buf).starts_with("HTTP/1.1 200");
  }
  close(fd);
  return ok;
}

double StatusKiB(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size()));
  return 0;
}

// Resident KiB by mapped file (anonymous memory under "[anon]").
std::vector<std::pair<double, std::string>> ByFile(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, double> rss;
  std::string line, file;
  while (std::getline(f, line)) {
    if (line.rfind("Rss:", 0) == 0) {
      rss[file] += std::stod(line.substr(4));
    } else if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17) {
      auto slash = line.find('/');
      file = slash == std::string::npos ? "[anon]" : std::filesystem::path(line.substr(slash)).filename().string();
    }
  }
  std::vector<std::pair<double, std::string>> out;
  for (auto& [k, v] : rss) out.emplace_back(v, k);
  std::sort(out.rbegin(), out.rend());
  return out;
}

struct Idle {
  double startup_ms = 0, rss = 0, anon = 0, file = 0;
  long libraries = 0;
  std::vector<std::pair<double, std::string>> files;
  std::string error;
};

void Measure(pid_t pid, Idle& out) {
  out.rss = StatusKiB(pid, "VmRSS:") / 1024;
  out.anon = StatusKiB(pid, "RssAnon:") / 1024;
  out.file = StatusKiB(pid, "RssFile:") / 1024;
  out.files = ByFile(pid);
  out.libraries = static_cast<long>(
      std::count_if(out.files.begin(), out.files.end(), [](const auto& f) { return f.second.find(".so") != std::string::npos; }));
}

// Logs in as the first administrator with the built-in password (a folder of its own).
bool LogIn(int port) {
  const std::string body = R"({"username":"admin","password":"qwyrt"})";
  return Answers(port, "POST /api/v1/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                       "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// One start of the program in `dir`, measured 3 s after its web server answers; with
// `logged_in`, measured again 3 s after a login.
Idle StartOnce(const std::filesystem::path& dir, Idle* logged_in = nullptr) {
  Idle out;
  const int port = corvane::testing::FreePort();
  ::setenv("VELMORA_WD", dir.c_str(), 1);
  ::setenv("DATABASE_TYPE", "SQLite", 1);
  ::setenv("HTTP_PORT", std::to_string(port).c_str(), 1);
  corvane::testing::ChildProcess p;
  const auto t0 = std::chrono::steady_clock::now();
  if (!p.Start({CORVANE_BINARY})) {
    out.error = "corvane did not start";
    return out;
  }
  bool up = false;
  for (auto until = t0 + 20s; std::chrono::steady_clock::now() < until;) {
    auto line = p.ReadLine(1s);
    if (line && line->find("Startup complete") != std::string::npos) {
      up = true;
      break;
    }
  }
  out.startup_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  // The listener may come up a moment after the line.
  bool answers = false;
  for (auto until = std::chrono::steady_clock::now() + 5s; up && !answers && std::chrono::steady_clock::now() < until;) {
    answers = Answers(port);
    if (!answers) std::this_thread::sleep_for(20ms);
  }
  if (!up || !answers) {
    out.error = "no start: " + p.Output();
    return out;
  }
  std::this_thread::sleep_for(3s);
  Measure(p.Pid(), out);
  if (logged_in) {
    if (!LogIn(port)) {
      out.error = "the login failed";
    } else {
      std::this_thread::sleep_for(3s);
      Measure(p.Pid(), *logged_in);
      logged_in->startup_ms = out.startup_ms;
    }
  }
  p.Stop();
  return out;
}

void Print(const char* what, const Idle& m) {
  std::printf("idle, %s: start to \"Startup complete\" %.0f ms (goal < 300); resident %.1f MiB (goal < 10 MB): "
              "%.1f MiB anonymous, %.1f MiB of files; %ld shared libraries loaded; largest:",
              what, m.startup_ms, m.rss, m.anon, m.file, m.libraries);
  for (size_t i = 0; i < m.files.size() && i < 12; ++i) std::printf(" %s %.0f KiB;", m.files[i].second.c_str(), m.files[i].first);
  std::printf("\n");
}

// The first start in an empty folder creates the database and the OPC UA client key and
// certificate; every later start finds them, which is how a gateway idles for years.
void BM_IdleWithWebServer(benchmark::State& state) {
  for (auto _ : state) {
    auto dir = std::filesystem::temp_directory_path() / ("corvane-idle-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const Idle first = StartOnce(dir);
    Idle logged;
    const Idle again = first.error.empty() ? StartOnce(dir, &logged) : Idle{};
    std::filesystem::remove_all(dir);
    if (!first.error.empty() || !again.error.empty()) {
      state.SkipWithError((first.error + again.error).c_str());
      return;
    }
    state.counters["startup_ms"] = first.startup_ms;
    state.counters["rss_first_MiB"] = first.rss;
    state.counters["rss_MiB"] = again.rss;
    state.counters["rss_anon_MiB"] = again.anon;
    state.counters["rss_file_MiB"] = again.file;
    state.counters["libraries"] = static_cast<double>(again.libraries);
    Print("first start", first);
    Print("restart", again);
    // A login opens the password hashing library, which stays: how a gateway idles once someone
    // has used it.
    state.counters["rss_after_login_MiB"] = logged.rss;
    Print("restart, after a login", logged);
  }
}
BENCHMARK(BM_IdleWithWebServer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

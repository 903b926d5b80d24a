/*
 * Takes the proxy from its command line to a listening socket. Main creates the access layer and
 * the service, moves to the executable's folder, parses the flags, installs the component if
 * asked, loads the shared key and then hands the listener to RpcServer. The folder change comes
 * before the install, so a relative component path is resolved next to the executable. Console
 * output goes through Out and Err, which share one mutex so that lines from different threads do
 * not mix. A bad command line ends with status 2, and a later startup failure with status 1.
 */
#include "tarnbridge/program.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <charconv>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "protocol/opcproxy/socket.h"
#include "tarnbridge/platform.h"
#include "tarnbridge/server.h"
#include "tarnbridge/service.h"

namespace corvane::tarnbridge {

namespace {

constexpr size_t kMaxComponent = 64u << 20;
constexpr size_t kMaxKeyFile = 4096;

// A function-local static is built on first use, so output works however early it is called.
std::mutex& OutMu() {
  static std::mutex mu;
  return mu;
}

void Out(const std::string& s) {
  std::lock_guard lk(OutMu());
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

void Err(const std::string& s) {
  std::lock_guard lk(OutMu());
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

// Local time. The buffer must hold the whole result: the longest pattern used here gives 19
// characters.
std::string Now(const char* pattern) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, pattern, &tm);
  return buf;
}

void Info(const std::string& s) { Err(LogLine("INFO", s)); }
void Error(const std::string& s) { Err(LogLine("ERRO", s)); }

[[noreturn]] void ExitWithError(const std::string& s) {
  Error(s);
  std::this_thread::sleep_for(std::chrono::seconds(5));  // time for the operator to read it
  std::exit(1);
}

// One row per flag, read by both ParseFlags and Usage. def is only printed by Usage; the value in
// force when a flag is absent is the initial one in Flags, so the two must be kept equal.
struct FlagDef {
  const char* name;
  const char* kind;  // "" for booleans
  const char* help;
  const char* def;
};
constexpr FlagDef kFlags[] = {
    {"regist", "", "auto regist gbda_aut.dll", ""},
    {"regist.dll", "string", "the automation component to install (a file the operator supplies)", "gbda_aut.dll"},
    {"regist.sha256", "string", "SHA-256 the component must have; checked when given", ""},
    {"rpc.addr", "string", "host to listen on; empty listens on all interfaces", ""},
    {"rpc.keyfile", "string", "file holding the shared key clients must present; empty serves every client", ""},
    {"rpc.port", "int", "rpc server port", "5000"},
};

// Accepts exactly these spellings; "yes" or "tRUE" is an error.
std::expected<bool, std::string> ParseBool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::unexpected("parse error");
}

std::expected<std::string, std::string> ReadKey(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::unexpected("cannot read the key file " + path);
  // One byte over the limit, so an oversized file shows itself without being read whole: 4096
  // bytes pass, 4097 are refused. Whitespace counts towards the limit because it is trimmed later.
  std::string key(kMaxKeyFile + 1, '\0');
  f.read(key.data(), static_cast<std::streamsize>(key.size()));
  key.resize(static_cast<size_t>(f.gcount()));
  if (key.size() > kMaxKeyFile) return std::unexpected("the key file " + path + " is larger than 4096 bytes");
  while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.pop_back();
  while (!key.empty() && std::isspace(static_cast<unsigned char>(key.front()))) key.erase(key.begin());
  // An empty key would mean serving every client, so a blank file must be an error and not count
  // as no key.
  if (key.empty()) return std::unexpected("the key file " + path + " holds no key");
  return key;
}

}  // namespace

std::string LogLine(const char* level, const std::string& text) {
  // ANSI colours: cyan unless the level is a warning (yellow) or an error (red).
  const char* colour = "36";
  std::string_view l(level);
  if (l == "WARN") colour = "33";
  if (l == "ERRO" || l == "FATA" || l == "PANI") colour = "31";
  return fmt::format("\x1b[{}m{}\x1b[0m[{}] {}\n", colour, level, Now("%Y-%m-%d %H:%M:%S"), text);
}

std::string StdLogLine(const std::string& prefix, const std::string& text) {
  std::string line = prefix + Now("%Y/%m/%d %H:%M:%S") + " " + text;
  // Adds the line end only when the text lacks one, as the failure lists of the access layer may
  // already end in one.
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

std::string Usage(const std::string& program) {
  std::string u = "Usage of " + program + ":\n";
  for (const auto& f : kFlags) {
    u += fmt::format("  -{}", f.name);
    if (*f.kind) u += fmt::format(" {}", f.kind);
    u += fmt::format("\n    \t{}", f.help);
    if (*f.def && std::string_view(f.kind) == "int") u += fmt::format(" (default {})", f.def);
    if (*f.def && std::string_view(f.kind) == "string") u += fmt::format(" (default \"{}\")", f.def);
    u += "\n";
  }
  return u;
}

// "-rpc.port=6000", "--rpc.port=6000" and "-rpc.port 6000" mean the same, and a repeated flag
// takes its last value. A boolean takes a value only after "=": in "-regist false" the flag
// becomes true and "false" ends the parsing.
std::expected<ParsedFlags, std::string> ParseFlags(const std::vector<std::string>& args) {
  ParsedFlags out;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // the first non-flag ends the flags
    if (a == "--") break;
    // Strips one or two dashes; with three, one is left over and the next test rejects it.
    a.erase(0, a[1] == '-' ? 2 : 1);
    if (a.empty() || a[0] == '-' || a[0] == '=') return std::unexpected("bad flag syntax: " + args[i]);
    std::string name = a, value;
    bool has_value = false;
    if (auto eq = a.find('='); eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      has_value = true;
    }
    // Returns at once, so arguments after the help flag are not checked.
    if (name == "h" || name == "help") {
      out.help = true;
      return out;
    }
    const FlagDef* def = nullptr;
    for (const auto& f : kFlags) {
      if (name == f.name) def = &f;
    }
    if (!def) return std::unexpected("flag provided but not defined: -" + name);
    if (!*def->kind) {
      if (!has_value) value = "true";
      auto b = ParseBool(value);
      if (!b) return std::unexpected(fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, name));
      // regist is the only boolean in kFlags, so the name is not tested; a second boolean would
      // need a branch here.
      out.flags.regist = *b;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return std::unexpected("flag needs an argument: -" + name);
      // The next argument is taken as the value even if it starts with a dash.
      value = args[++i];
    }
    if (name == "rpc.port") {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      // The number must use up the whole text: "50x" parses as 50 but stops at the x and is
      // refused. The port range is checked later, in Main.
      if (ec != std::errc() || p != value.data() + value.size() || value.empty())
        return std::unexpected(fmt::format("invalid value \"{}\" for flag -{}: parse error", value, name));
      out.flags.port = v;
    } else if (name == "rpc.addr") {
      out.flags.listen = value;
    } else if (name == "rpc.keyfile") {
      out.flags.key_file = value;
    } else if (name == "regist.dll") {
      out.flags.dll = value;
    } else if (name == "regist.sha256") {
      out.flags.dll_sha256 = value;
    }
  }
  return out;
}

// Hashes the file in 64 KiB pieces and returns lowercase hex, the form InstallComponent compares
// against.
std::expected<std::string, std::string> FileSha256(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::unexpected("open " + path + ": cannot read the file");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 16);
  size_t total = 0;
  while (f) {
    f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and ends the loop, but its bytes still have to be
    // hashed.
    auto n = static_cast<size_t>(f.gcount());
    total += n;
    if (total > kMaxComponent) {
      EVP_MD_CTX_free(ctx);
      return std::unexpected("read " + path + ": the file is larger than 64 MiB");
    }
    EVP_DigestUpdate(ctx, buf.data(), n);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

std::expected<void, std::string> InstallComponent(const std::string& source, const std::string& expected_sha256,
                                                  const std::string& dest, std::ostream& print) {
  auto sha = FileSha256(source);
  if (!sha) return std::unexpected(sha.error());
  // Printed before the comparison, so the operator sees the actual hash even when it does not
  // match.
  print << source << " sha256: " << *sha << "\n" << std::flush;
  if (!expected_sha256.empty()) {
    std::string want;
    // Lets the operator give the hash in upper case too.
    for (char c : expected_sha256) want.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (want != *sha) return std::unexpected(fmt::format("sha256 of {} is {}, expected {}: not installed", source, *sha, want));
  }
  std::ifstream in(source, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Checked again on the bytes written, so a file changed after hashing is not installed.
  {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    std::string hex;
    for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
    if (hex != *sha) return std::unexpected("the component " + source + " changed while it was installed");
  }
  std::ofstream out(dest, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected("open " + dest + ": cannot create the file");
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffered bytes, so the check after it also catches a write that fails only
  // then.
  out.close();
  if (!out) return std::unexpected("write " + dest + ": failed");
  ::chmod(dest.c_str(), 0644);
  return {};
}

int Main(int argc, char** argv) {
  // Step 1: the access layer (COM on Windows) and the empty channel table, before anything else.
  static std::atomic<bool> diagnostics_on{false};
  auto access = NewPlatformAccess([](const std::string& line) {
    // Lines reported before the flag is set, just ahead of listening, are dropped.
    if (diagnostics_on) Err(StdLogLine("OPC ", line));
  });
  // Never deleted, so no destructor runs for it when the process exits.
  static OpcProxyService* service = new OpcProxyService(access, Console{Out, Info});

  Out("tarnbridge: OPC DA proxy\n");
  std::string folder = ExecutableFolder();
  Err(folder + "\n");
  if (!folder.empty()) (void)ChangeFolder(folder);

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::string program = argc > 0 ? argv[0] : "tarnbridge";
  auto parsed = ParseFlags(args);
  if (!parsed) {
    Err(parsed.error() + "\n" + Usage(program));
    return 2;
  }
  if (parsed->help) {
    Err(Usage(program));
    return 0;
  }
  const Flags& flags = parsed->flags;

  if (flags.regist) {
    Out("install gbda_aut.dll\n");
    if (!CanRegisterComponents()) ExitWithError("install gbda_aut.dll: COM components can only be registered on Windows");
    std::ostringstream sha_line;
    std::string dest = std::string(kSystemFolder32) + "\\" + kComponentFile;
    auto r = InstallComponent(flags.dll, flags.dll_sha256, dest, sha_line);
    // Printed before the result is checked, so the hash also appears when the install failed.
    Out(sha_line.str());
    if (!r) ExitWithError(r.error());
    // The component is registered by its bare file name, so the working folder must be the one it
    // was copied to.
    if (auto e = ChangeFolder(kSystemFolder32); !e.empty()) ExitWithError(e);
    Out("regsvr32 gbda_aut.dll\n");
    if (auto e = StartRegsvr32(kComponentFile); !e.empty()) ExitWithError(e);
  }

  std::string key;
  if (!flags.key_file.empty()) {
    auto k = ReadKey(flags.key_file);
    if (!k) ExitWithError(k.error());
    key = *k;
  }

  diagnostics_on = true;
  Out(fmt::format("启动服务: {}\n", flags.port));
  std::string address = fmt::format("{}:{}", flags.listen, flags.port);
  // An IPv6 address has colons of its own and needs brackets: "::1" with 5000 becomes
  // "[::1]:5000". An empty host gives ":5000".
  if (flags.listen.find(':') != std::string::npos) address = fmt::format("[{}]:{}", flags.listen, flags.port);
  // A port outside 0 to 65535, such as 70000, becomes an ordinary listen error, so both cases end
  // in the same message and status.
  auto listener = flags.port < 0 || flags.port > 65535
                      ? std::expected<std::unique_ptr<protocol::opcproxy::Listener>, corvane::Error>(
                            std::unexpected(corvane::Error(fmt::format("listen tcp {}: invalid port", address))))
                      : protocol::opcproxy::Listener::Listen(address);
  if (!listener) {
    Err(LogLine("FATA", "failed to listen: " + listener.error().What()));
    return 1;
  }
  ServerOptions opts;
  opts.key = key;
  opts.on_connect = [](const std::string& host) { Err(StdLogLine("", "client connected: " + host)); };
  opts.on_accept_error = [](const std::string& e) { Error("accept: " + e); };
  RpcServer server(*service, std::move(opts));
  server.Serve(**listener);
  return 0;
}

}  // namespace corvane::tarnbridge

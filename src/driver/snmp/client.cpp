/*
 * Sends SNMP GET requests through net-snmp and turns the answers into typed values. Open makes a
 * session from the settings; Get needs that session, builds one request and sends a copy of it per
 * attempt, waiting in short steps so that a cancel is noticed. The library's callback writes the
 * outcome into a Pending on Get's stack, so Get leaves an unfinished wait only after closing the
 * session. After such a close, Open has to be called again before the next Get.
 */
#include "driver/snmp/client.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/large_fd_set.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "util/dynlib.h"

namespace corvane::driver::snmp {

namespace {

// net-snmp is opened when the first SNMP session is opened.
#define CORVANE_NETSNMP_API(X) \
  X(init_snmp, init_snmp) X(netsnmp_ds_set_boolean, netsnmp_ds_set_boolean) \
  X(netsnmp_large_fd_set_cleanup, netsnmp_large_fd_set_cleanup) \
  X(netsnmp_large_fd_set_init, netsnmp_large_fd_set_init) \
  X(netsnmp_large_fd_set_select, netsnmp_large_fd_set_select) \
  X(netsnmp_register_loghandler, netsnmp_register_loghandler) \
  X(snmp_add_null_var, snmp_add_null_var) X(snmp_clone_pdu, snmp_clone_pdu) \
  X(snmp_error, snmp_error) X(snmp_errstring, snmp_errstring) X(snmp_free_pdu, snmp_free_pdu) \
  X(snmp_pdu_create, snmp_pdu_create) X(snmp_sess_async_send, snmp_sess_async_send) \
  X(snmp_sess_close, snmp_sess_close) X(snmp_sess_error, snmp_sess_error) \
  X(snmp_sess_init, snmp_sess_init) X(snmp_sess_open, snmp_sess_open) \
  X(snmp_sess_session, snmp_sess_session) X(snmp_sess_timeout, snmp_sess_timeout) \
  X(snmp_sess_select_info2, snmp_sess_select_info2) X(snmp_sess_read2, snmp_sess_read2)
// One list feeds both the function table and its loader, so a library function must be in the list
// before it can be called through net().
CORVANE_DYNLIB_API(NetSnmpApi, CORVANE_NETSNMP_API)
CORVANE_DYNLIB_LOADER(LoadNetSnmp, NetSnmpApi, CORVANE_NETSNMP_API, "SNMP", "libnetsnmp.so.40")
// Only where LoadNetSnmp has succeeded.
const NetSnmpApi& net() { return **LoadNetSnmp(); }

// The library's global state: no configuration or persistent files are read or written, and its
// log lines (missing MIB modules and the like) are dropped instead of going to stderr.
Result<> InitLibrary() {
  // Checked outside call_once, so a failed load doesn't use up the flag and net() is not reached
  // without a library.
  if (auto lib = LoadNetSnmp(); !lib) return Fail(lib.error());
  static std::once_flag once;
  std::call_once(once, [] {
    net().netsnmp_register_loghandler(NETSNMP_LOGHANDLER_NONE, LOG_DEBUG);
    // These switches must be set before init_snmp, which is where the library reads its
    // configuration.
    net().netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    net().netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    net().netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    net().init_snmp("corvane");
  });
  return {};
}

// Opening a session touches the library's shared lists (and, for version 3, its engine cache).
std::mutex& OpenMutex() {
  static std::mutex m;
  return m;
}

Error Coded(std::string message, std::string_view code) {
  Error e(std::move(message));
  e.WithCode(std::string(code));
  return e;
}

// No leading dot: 1, 3, 6 gives "1.3.6", and n = 0 gives an empty string.
std::string Dotted(const oid* o, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += '.';
    s += std::to_string(o[i]);
  }
  return s;
}

std::optional<Value> ValueOf(const netsnmp_variable_list& v) {
  switch (v.type) {
    case ASN_INTEGER: return Value(static_cast<int64_t>(*v.val.integer));
    // Octet strings may contain zero bytes and need no terminator, so the length comes from
    // val_len.
    case ASN_OCTET_STR: return Value::Bytes(std::string(reinterpret_cast<const char*>(v.val.string), v.val_len));
    // val_len counts bytes, while Dotted wants the number of sub-identifiers.
    case ASN_OBJECT_ID: return Value(Dotted(v.val.objid, v.val_len / sizeof(oid)));
    case ASN_IPADDRESS: {
      // Another length can't be shown as four numbers, and reading b[3] could run past the data,
      // so the raw bytes are kept.
      if (v.val_len != 4) return Value::Bytes(std::string(reinterpret_cast<const char*>(v.val.string), v.val_len));
      const auto* b = v.val.string;
      return Value(fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]));
    }
    case ASN_COUNTER:
    // These types are unsigned 32-bit but arrive in a signed long. Cutting to 32 bits first turns
    // -1 into 4294967295 instead of a huge 64-bit number.
    case ASN_GAUGE: return Value(static_cast<uint64_t>(static_cast<uint32_t>(*v.val.integer)));
    case ASN_TIMETICKS: return Value(static_cast<uint32_t>(*v.val.integer));
    case ASN_COUNTER64:
    case ASN_OPAQUE_COUNTER64:
    case ASN_OPAQUE_U64:
      // The library delivers 64-bit numbers as two halves: high 1 and low 5 give 4294967301.
      return Value((static_cast<uint64_t>(v.val.counter64->high) << 32) | v.val.counter64->low);
    case ASN_OPAQUE_I64:
      return Value(static_cast<int64_t>((static_cast<uint64_t>(v.val.counter64->high) << 32) | v.val.counter64->low));
    case ASN_OPAQUE_FLOAT: return Value(*v.val.floatVal);
    case ASN_OPAQUE_DOUBLE: return Value(*v.val.doubleVal);
    case ASN_OPAQUE: return Value::Bytes(std::string(reinterpret_cast<const char*>(v.val.string), v.val_len));
    default: return std::nullopt;  // Null, noSuchObject, noSuchInstance, endOfMibView, unknown
  }
}

// The outcome of one asynchronous request, written by the library's callback.
struct Pending {
  bool done = false;
  int op = 0;
  // A copy made by OnResponse; Get has to free it.
  netsnmp_pdu* response = nullptr;
};

// The library calls this from within Get's own calls, so Pending needs no lock. The pdu belongs to
// the library and is gone after the callback, hence the clone. Returning 1 marks the request as
// finished.
int OnResponse(int op, netsnmp_session*, int, netsnmp_pdu* pdu, void* magic) {
  auto* p = static_cast<Pending*>(magic);
  p->done = true;
  p->op = op;
  if (op == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE && pdu) p->response = net().snmp_clone_pdu(pdu);
  return 1;
}

std::string SessionError(void* sess) {
  int lib = 0, sys = 0;
  char* msg = nullptr;
  net().snmp_sess_error(sess, &lib, &sys, &msg);
  std::string s = msg ? msg : "unknown error";
  // snmp_sess_error allocates the message and leaves freeing it to the caller; free accepts null.
  free(msg);
  return s;
}

}  // namespace

// Takes the text with or without a leading dot: ".1.3.6" and "1.3.6" both give 1, 3, 6.
Result<std::vector<uint64_t>> ParseOid(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && s.front() == '.') s.remove_prefix(1);
  std::vector<uint64_t> out;
  while (!s.empty()) {
    auto dot = s.find('.');
    auto part = s.substr(0, dot);
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // SNMP sub-identifiers are 32-bit, hence the upper limit. The empty test refuses doubled dots
    // such as "1..3".
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || n > 0xFFFFFFFFu) {
      return Failf("invalid OID {:?}", std::string(text));
    }
    out.push_back(n);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
    // Without this test a trailing dot, as in "1.3.", would end the loop unnoticed.
    if (s.empty()) return Failf("invalid OID {:?}", std::string(text));
  }
  // The encoding packs the first two numbers together, so an OID needs at least two; the library's
  // arrays set the upper limit. An empty text ends up here too.
  if (out.size() < 2 || out.size() > MAX_OID_LEN) return Failf("invalid OID {:?}", std::string(text));
  return out;
}

// A colon in the target marks an IPv6 address, which needs brackets to keep its colons apart from
// the port. Host "agent" with port 161 gives "udp:agent:161"; an IPv6 target gives
// "udp6:[target]:161". A transport other than "tcp" counts as udp.
std::string PeerName(const ClientSettings& s) {
  const bool v6 = s.target.find(':') != std::string::npos;
  std::string host = v6 ? "[" + s.target + "]" : s.target;
  return fmt::format("{}{}:{}:{}", s.transport == "tcp" ? "tcp" : "udp", v6 ? "6" : "", host, s.port);
}

Client::Client(ClientSettings s) : settings_(std::move(s)) {}

Client::~Client() { Close(); }

// May be called repeatedly: the cleared pointer makes a second call do nothing. A non-null session
// also means the library is loaded, so net() can be used.
void Client::Close() {
  if (session_) {
    net().snmp_sess_close(session_);
    session_ = nullptr;
  }
}

Result<> Client::Open() {
  Close();
  if (auto lib = InitLibrary(); !lib) return lib;
  netsnmp_session s;
  net().snmp_sess_init(&s);
  // The session struct takes raw pointers to writable text. These local copies must live until
  // snmp_sess_open, which makes its own.
  std::string peer = PeerName(settings_);
  std::string community = settings_.community;
  s.peername = peer.data();
  s.retries = 0;  // retries are ours, with a doubling deadline
  s.timeout = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(settings_.timeout).count());
  switch (settings_.version) {
    case 1: s.version = SNMP_VERSION_1; break;
    case 3: s.version = SNMP_VERSION_3; break;
    default: s.version = SNMP_VERSION_2c; break;
  }
  // Version 3 has no community, so that setting serves as the user name, at the level without
  // authentication or encryption.
  if (s.version == SNMP_VERSION_3) {
    s.securityModel = USM_SEC_MODEL_NUMBER;
    s.securityLevel = SNMP_SEC_LEVEL_NOAUTH;
    s.securityName = community.data();
    s.securityNameLen = community.size();
  } else {
    s.community = reinterpret_cast<u_char*>(community.data());
    s.community_len = community.size();
  }
  std::lock_guard lk(OpenMutex());
  void* h = net().snmp_sess_open(&s);
  if (!h) {
    int lib = 0, sys = 0;
    char* msg = nullptr;
    // There is no session handle to ask after a failed open, so the error is read from s and
    // SessionError can't be used.
    net().snmp_error(&s, &lib, &sys, &msg);
    std::string text = msg ? msg : "cannot open session";
    free(msg);
    return Fail(Coded(fmt::format("open {}: {}", peer, text), kCodeNetwork));
  }
  session_ = h;
  return {};
}

// Blocks until an answer, an error, a cancel or the last timeout. The OIDs share one request, so
// they succeed or fail together, except for variables the agent marks as missing.
Result<std::vector<Variable>> Client::Get(const std::vector<std::string>& oids, const std::function<bool()>& cancelled) {
  if (!session_) return Fail(Coded("connection is not open", kCodeNetwork));
  netsnmp_pdu* request = net().snmp_pdu_create(SNMP_MSG_GET);
  for (const auto& text : oids) {
    auto o = ParseOid(text);
    if (!o) {
      // The guard does not exist yet, so the request is freed by hand. A bad OID fails the call
      // before anything is sent.
      net().snmp_free_pdu(request);
      return Fail(o.error());
    }
    std::vector<oid> name(o->begin(), o->end());
    net().snmp_add_null_var(request, name.data(), name.size());
  }
  struct PduGuard {
    netsnmp_pdu* p;
    ~PduGuard() {
      if (p) net().snmp_free_pdu(p);
    }
  } guard{request};

  netsnmp_session* ss = net().snmp_sess_session(session_);
  auto timeout = settings_.timeout;
  for (int attempt = 0;; ++attempt) {
    Pending pending;
    // A successful send hands the PDU to the library, so each attempt sends a clone and the
    // original stays for the next one.
    netsnmp_pdu* pdu = net().snmp_clone_pdu(request);
    // Only the session's copy of the timeout grows; the settings stay as they are and the next Get
    // starts over. With 1 s and 2 retries the waits are 1, 2 and 4 s.
    ss->timeout = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
    if (net().snmp_sess_async_send(session_, pdu, OnResponse, &pending) == 0) {
      std::string why = SessionError(session_);
      // After a failed send the PDU is still ours.
      net().snmp_free_pdu(pdu);
      return Fail(Coded("send: " + why, kCodeNetwork));
    }
    while (!pending.done) {
      if (cancelled && cancelled()) {
        Close();  // drops the outstanding request before `pending` goes
        return Fail("request cancelled");
      }
      // Unlike a plain fd_set, this one can hold descriptors of FD_SETSIZE and above.
      netsnmp_large_fd_set fds;
      net().netsnmp_large_fd_set_init(&fds, FD_SETSIZE);
      int numfds = 0, block = 0;
      timeval tv{};
      net().snmp_sess_select_info2(session_, &numfds, &fds, &tv, &block);
      // Caps the wait at 100 ms, also when the library has no timer of its own, so cancelled is
      // asked about ten times a second.
      if (block || tv.tv_sec > 0 || tv.tv_usec > 100000) tv = {0, 100000};
      int n = net().netsnmp_large_fd_set_select(numfds, &fds, nullptr, nullptr, &tv);
      int read_rc = 0;
      if (n > 0) {
        read_rc = net().snmp_sess_read2(session_, &fds);
      } else if (n == 0) {
        // An empty wait is not yet a timeout. This call compares the deadline and runs OnResponse
        // if it has passed; otherwise the loop waits again.
        net().snmp_sess_timeout(session_);
      } else if (errno != EINTR) {
        net().netsnmp_large_fd_set_cleanup(&fds);
        Close();
        return Fail(Coded(fmt::format("select: {}", std::strerror(errno)), kCodeNetwork));
      }
      net().netsnmp_large_fd_set_cleanup(&fds);
      // If the callback has already run, its outcome counts and the read error is passed over.
      if (read_rc != 0 && !pending.done) {
        std::string why = SessionError(session_);
        Close();
        return Fail(Coded("receive: " + why, kCodeNetwork));
      }
    }
    // The library has dropped the timed-out request, so the session stays open and can carry the
    // next attempt or the next Get.
    if (pending.op == NETSNMP_CALLBACK_OP_TIMED_OUT) {
      if (attempt < settings_.retries) {
        timeout *= 2;
        continue;
      }
      return Fail(Coded(fmt::format("request timeout (after {} retries)", settings_.retries), kCodeTimeout));
    }
    if (pending.op != NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE || !pending.response) {
      if (pending.response) net().snmp_free_pdu(pending.response);
      if (pending.op == NETSNMP_CALLBACK_OP_SEC_ERROR) return Fail("security error: " + SessionError(session_));
      return Fail(Coded(fmt::format("request failed ({})", pending.op), kCodeNetwork));
    }
    // Takes over the clone from OnResponse, so the returns below free it.
    PduGuard response{pending.response};
    // In version 3 a REPORT says that the request was not processed; its first variable names the
    // reason.
    if (response.p->command == SNMP_MSG_REPORT) {
      std::string oid = response.p->variables ? Dotted(response.p->variables->name, response.p->variables->name_length)
                                              : std::string("?");
      return Failf("agent report {}", oid);
    }
    // The agent refused the request as a whole. The index counts from 1 and names the variable at
    // fault, with 0 for none.
    if (response.p->errstat != SNMP_ERR_NOERROR) {
      return Failf("agent error: {} (index {})", net().snmp_errstring(static_cast<int>(response.p->errstat)),
                   response.p->errindex);
    }
    std::vector<Variable> out;
    for (auto* v = response.p->variables; v; v = v->next_variable) {
      // Names and values are copied out, as the response is freed on return. A variable without a
      // value stays in the list with its type.
      out.push_back({Dotted(v->name, v->name_length), v->type, ValueOf(*v)});
    }
    return out;
  }
}

}  // namespace corvane::driver::snmp

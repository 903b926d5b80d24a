// The OPC DA access layer on Windows: the OPC DA automation component (ProgID "OPC.Automation.1",
// or "Graybox.OPC.DAWrapper.1") driven through IDispatch late binding, so no type library or
// header of the component is needed. COM runs in the multithreaded apartment of the process.
// Built for Windows only (mingw-w64 or MSVC); link with ole32 and oleaut32.
#ifndef _WIN32
#error "com_access.cpp is the Windows access layer"
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tarnbridge/access.h"

namespace corvane::tarnbridge {

namespace {

constexpr long kOpcCache = 1;          // OPCDataSource: read from the server's cache
constexpr long kOpcStatusRunning = 1;  // OPCServerState
// NewAutomation tries these in order and keeps the first one that can be created.
const wchar_t* const kProgIds[] = {L"OPC.Automation.1", L"Graybox.OPC.DAWrapper.1"};

// UTF-8 to UTF-16 in two passes: a call without a buffer returns the length, the second fills it.
// Because the size is passed explicitly, no terminator is counted. Empty input returns early, as
// the conversion fails on a zero length.
std::wstring Wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// With the default len of -1 the input must be NUL-terminated, and the count then includes the
// terminator: L"ab" gives n = 3, and the extra NUL is popped at the end. With an explicit len
// nothing is popped. A null pointer, which is how COM may present an empty BSTR, gives an empty
// string.
std::string Narrow(const wchar_t* w, int len = -1) {
  if (!w) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, len, s.data(), n, nullptr, nullptr);
  if (len < 0 && !s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

std::string HresultText(HRESULT hr) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in buf, hence the
  // cast of &buf and the LocalFree below. IGNORE_INSERTS is needed because no arguments are passed
  // for placeholders in the message.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n ? Narrow(buf, static_cast<int>(n)) : std::string();
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  char code[16];
  wsprintfA(code, "0x%08lX", static_cast<unsigned long>(hr));
  return text.empty() ? std::string("Exception occurred. ") + code : text + " (" + code + ")";
}

// A VARIANT that clears itself.
struct Var {
  // VariantClear frees whatever vt says is held: a string, an object reference or an array.
  // Copying is deleted because two copies would free the same content twice.
  VARIANT v;
  Var() { VariantInit(&v); }
  ~Var() { VariantClear(&v); }
  Var(const Var&) = delete;
  Var& operator=(const Var&) = delete;
  // Fills a raw VARIANT, overwriting the old content without freeing it. The caller owns the new
  // BSTR and must pass out to VariantClear after the call that uses it.
  static void Text(VARIANT& out, const std::string& s) {
    VariantInit(&out);
    out.vt = VT_BSTR;
    out.bstrVal = SysAllocString(Wide(s).c_str());
  }
  // Holds no resource, so unlike a Text argument it needs no VariantClear.
  static void Long(VARIANT& out, long n) {
    VariantInit(&out);
    out.vt = VT_I4;
    out.lVal = n;
  }
};

// An IDispatch reference that releases itself.
class Disp {
 public:
  Disp() = default;
  // Takes over the caller's reference without AddRef; a borrowed pointer must be AddRef'ed first,
  // as Object does.
  explicit Disp(IDispatch* d) : d_(d) {}
  Disp(Disp&& o) noexcept : d_(o.d_) { o.d_ = nullptr; }
  Disp& operator=(Disp&& o) noexcept {
    // Without this check a self-move would release the reference and leave the object empty.
    if (this != &o) {
      Reset();
      d_ = o.d_;
      o.d_ = nullptr;
    }
    return *this;
  }
  ~Disp() { Reset(); }
  void Reset() {
    if (d_) d_->Release();
    d_ = nullptr;
  }
  explicit operator bool() const { return d_ != nullptr; }
  IDispatch* get() const { return d_; }

  // Calls a member by name. Arguments are given first to last; out receives the result.
  // On failure the text of the automation layer's exception, or of the HRESULT, goes to error.
  HRESULT Call(const wchar_t* name, WORD flags, VARIANT* args, UINT nargs, VARIANT* out, std::string* error = nullptr) const {
    // An empty Disp fails here rather than crashing, so callers can use the result of
    // NewAutomation or Object without testing it first. ConnectSession depends on this when the
    // component is not installed.
    if (!d_) {
      if (error) *error = "no automation object";
      return E_POINTER;
    }
    DISPID id = 0;
    LPOLESTR n = const_cast<LPOLESTR>(name);
    // Late binding: the name is resolved to its id on every call, and nothing is cached.
    HRESULT hr = d_->GetIDsOfNames(IID_NULL, &n, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr)) {
      if (error) *error = Narrow(name) + ": " + HresultText(hr);
      return hr;
    }
    // IDispatch takes the arguments last to first.
    std::vector<VARIANT> reversed(args, args + nargs);
    // For Connect, {prog_id, node} becomes {node, prog_id}.
    std::reverse(reversed.begin(), reversed.end());
    DISPPARAMS dp{reversed.empty() ? nullptr : reversed.data(), nullptr, nargs, 0};
    // IDispatch requires the new value of a property put to be passed as a named argument with
    // this id.
    DISPID named = DISPID_PROPERTYPUT;
    if (flags & DISPATCH_PROPERTYPUT) {
      dp.rgdispidNamedArgs = &named;
      dp.cNamedArgs = 1;
    }
    EXCEPINFO ex{};
    UINT arg_err = 0;
    hr = d_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &dp, out, &ex, &arg_err);
    // The exception's own description is preferred, then its scode, then hr, which for an
    // exception says only that one occurred. On success error is left as it was.
    if (FAILED(hr) && error) {
      *error = ex.bstrDescription ? Narrow(ex.bstrDescription) : HresultText(ex.scode ? ex.scode : hr);
    }
    // The caller of Invoke owns the strings in EXCEPINFO, whether or not error was wanted.
    if (ex.bstrSource) SysFreeString(ex.bstrSource);
    if (ex.bstrDescription) SysFreeString(ex.bstrDescription);
    if (ex.bstrHelpFile) SysFreeString(ex.bstrHelpFile);
    return hr;
  }
  // A member whose result is an object.
  Disp Object(const wchar_t* name, WORD flags, VARIANT* args = nullptr, UINT nargs = 0, std::string* error = nullptr) const {
    Var r;
    // A call that succeeds but returns no object also gives an empty Disp, and error then stays
    // empty; AddLocked supplies its own text for that case.
    if (FAILED(Call(name, flags, args, nargs, &r.v, error)) || r.v.vt != VT_DISPATCH || !r.v.pdispVal) return Disp();
    IDispatch* d = r.v.pdispVal;
    // r releases its reference when it goes out of scope, so the returned Disp needs one of its
    // own.
    d->AddRef();
    return Disp(d);
  }

 private:
  IDispatch* d_ = nullptr;
};

// A new automation object of the OPC DA component; an empty one when neither ProgID exists.
Disp NewAutomation() {
  // A ProgID that is registered but cannot be created does not end the search; the next one is
  // tried.
  for (const wchar_t* prog : kProgIds) {
    CLSID clsid;
    if (FAILED(CLSIDFromProgID(prog, &clsid))) continue;
    IDispatch* d = nullptr;
    if (SUCCEEDED(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IDispatch, reinterpret_cast<void**>(&d))) && d) return Disp(d);
  }
  return Disp();
}

// Signed integers widen to int64_t and unsigned ones to uint64_t, so a VT_I1 of -5 stays -5 and a
// VT_UI1 of 200 stays 200. Empty, null and anything that cannot be turned into text give nullopt,
// which Read passes on as no value.
std::optional<ItemData> DataOf(const VARIANT& v) {
  switch (v.vt) {
    // VARIANT_TRUE is -1, not 1, so the test is against VARIANT_FALSE.
    case VT_BOOL: return ItemData(v.boolVal != VARIANT_FALSE);
    case VT_I1: return ItemData(int64_t{v.cVal});
    case VT_I2: return ItemData(int64_t{v.iVal});
    case VT_I4: return ItemData(int64_t{v.lVal});
    case VT_INT: return ItemData(int64_t{v.intVal});
    case VT_I8: return ItemData(int64_t{v.llVal});
    case VT_UI1: return ItemData(uint64_t{v.bVal});
    case VT_UI2: return ItemData(uint64_t{v.uiVal});
    case VT_UI4: return ItemData(uint64_t{v.ulVal});
    case VT_UINT: return ItemData(uint64_t{v.uintVal});
    case VT_UI8: return ItemData(uint64_t{v.ullVal});
    case VT_R4: return ItemData(v.fltVal);
    case VT_R8: return ItemData(v.dblVal);
    case VT_BSTR: return ItemData(Narrow(v.bstrVal));
    case VT_EMPTY:
    case VT_NULL: return std::nullopt;
    default: {
      // Dates, currency, decimals: their text as the automation layer converts it.
      Var text;
      if (FAILED(VariantChangeType(&text.v, const_cast<VARIANT*>(&v), 0, VT_BSTR))) return std::nullopt;
      return ItemData(Narrow(text.v.bstrVal));
    }
  }
}

// The quality may arrive in several integer types and is narrowed to 16 bits. A VT_I4 of 192 (good
// in OPC) stays 192; a value outside the range, such as 70000, or another type gives 0, which OPC
// reads as bad.
int16_t QualityOf(const VARIANT& v) {
  long q = 0;
  switch (v.vt) {
    case VT_I2: return v.iVal;
    case VT_UI2: q = v.uiVal; break;
    case VT_I4: q = v.lVal; break;
    case VT_UI4: q = static_cast<long>(v.ulVal); break;
    default: return 0;
  }
  return q >= -32768 && q <= 32767 ? static_cast<int16_t>(q) : 0;
}

// Goes from DATE through SYSTEMTIME to FILETIME and then to the system clock. Anything that is not
// a convertible date gives the default time point, the clock's epoch.
std::chrono::system_clock::time_point TimeOf(const VARIANT& v) {
  if (v.vt != VT_DATE) return {};
  SYSTEMTIME st{};
  FILETIME ft{};
  // The automation component reports UTC time stamps.
  if (!VariantTimeToSystemTime(v.date, &st) || !SystemTimeToFileTime(&st, &ft)) return {};
  // The halves are copied one by one because a FILETIME need not be aligned as a 64-bit integer.
  ULARGE_INTEGER u;
  u.LowPart = ft.dwLowDateTime;
  u.HighPart = ft.dwHighDateTime;
  constexpr uint64_t kEpochDiff = 116444736000000000ULL;  // 1601 to 1970 in 100 ns
  // The subtraction below is unsigned, so a time before 1970 would wrap to a huge value.
  if (u.QuadPart < kEpochDiff) return {};
  // One second after the epoch is 10,000,000 ticks of 100 ns; times 100 that is 1,000,000,000 ns.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds((u.QuadPart - kEpochDiff) * 100)));
}

// An automation object connected to a ProgID on the first node that works, with one group.
struct Session {
  // Members are destroyed in reverse order, so the items and groups go before the server they came
  // from. group and items stay empty when ConnectSession runs without want_items.
  Disp server, groups, group, items;
};

// Connects; with want_items the group's item collection is taken too. Empty error on success.
std::string ConnectSession(Session& s, const std::string& prog_id, const std::vector<std::string>& nodes, bool want_items) {
  // Nodes are tried in order and the first to pass every step wins. Each failing node adds one
  // line: if the first refuses Connect and the second has no groups, the result is
  // kTryConnectFailed, then kConnectionFailed, then kNoGroups. An empty node list gives
  // kTryConnectFailed alone.
  std::string failures;
  for (const auto& node : nodes) {
    // Releases what the previous node left half built before a new automation object is made.
    s = Session{};
    s.server = NewAutomation();
    VARIANT args[2];
    Var::Text(args[0], prog_id);
    Var::Text(args[1], node);
    std::string err;
    HRESULT hr = s.server.Call(L"Connect", DISPATCH_METHOD, args, 2, nullptr, &err);
    VariantClear(&args[0]);
    VariantClear(&args[1]);
    if (FAILED(hr)) {
      failures += std::string(kConnectionFailed) + "\n";
      continue;
    }
    s.groups = s.server.Object(L"OPCGroups", DISPATCH_PROPERTYGET);
    if (!s.groups) {
      failures += std::string(kNoGroups) + "\n";
      continue;
    }
    // Browse stops here: it needs the server object but no group.
    if (!want_items) return {};
    s.group = s.groups.Object(L"Add", DISPATCH_METHOD);
    if (!s.group) {
      failures += std::string(kNoNewGroup) + "\n";
      continue;
    }
    s.items = s.group.Object(L"OPCItems", DISPATCH_PROPERTYGET);
    if (!s.items) {
      failures += std::string(kNoItems) + "\n";
      continue;
    }
    return {};
  }
  // A failed call leaves the caller no partly connected session.
  s = Session{};
  return kTryConnectFailed + failures;
}

// One connected session whose public methods are serialized by mu_. The mutex is not recursive, so
// the private methods expect it to be held already and must not call the public ones. items_ holds
// the objects of the current session, while added_ remembers the ids so that ReconnectIfStopped
// can rebuild items_ in a new one.
class ComConnection final : public OpcConnection {
 public:
  ComConnection(std::string prog_id, std::vector<std::string> nodes, Session s, DiagnosticSink diag)
      : prog_id_(std::move(prog_id)), nodes_(std::move(nodes)), s_(std::move(s)), diag_(std::move(diag)) {}
  ~ComConnection() override { Close(); }

  std::string Add(const std::vector<std::string>& item_ids) override {
    std::lock_guard lk(mu_);
    // After Close the item collection is empty, so each id then fails with "no automation object".
    return AddLocked(item_ids);
  }

  // Gives nullopt for an item that was not added, a closed connection, a failed call or an empty
  // value. Only a failed call leads to ReconnectIfStopped; that read is not repeated, and the next
  // one uses the new items.
  std::optional<ItemValue> Read(const std::string& item_id) override {
    std::lock_guard lk(mu_);
    auto it = items_.find(item_id);
    if (it == items_.end() || closed_) return std::nullopt;
    VARIANT value, quality, stamp;
    VariantInit(&value);
    VariantInit(&quality);
    VariantInit(&stamp);
    VARIANT args[4];
    Var::Long(args[0], kOpcCache);
    VariantInit(&args[1]);
    // Read returns its results through by-reference arguments: the component writes into value,
    // quality and stamp. The arguments only point at them, so just those three are cleared
    // afterwards.
    args[1].vt = VT_BYREF | VT_VARIANT;
    args[1].pvarVal = &value;
    VariantInit(&args[2]);
    args[2].vt = VT_BYREF | VT_VARIANT;
    args[2].pvarVal = &quality;
    VariantInit(&args[3]);
    args[3].vt = VT_BYREF | VT_VARIANT;
    args[3].pvarVal = &stamp;
    std::string err;
    HRESULT hr = it->second.Call(L"Read", DISPATCH_METHOD, args, 4, nullptr, &err);
    std::optional<ItemValue> out;
    if (SUCCEEDED(hr)) {
      if (auto d = DataOf(value)) out = ItemValue{*d, QualityOf(quality), TimeOf(stamp)};
    } else {
      if (diag_) diag_("read " + item_id + ": " + err);
      // This may clear items_, so the iterator it must not be used after this point.
      ReconnectIfStopped();
    }
    VariantClear(&value);
    VariantClear(&quality);
    VariantClear(&stamp);
    return out;
  }

  // Returns an empty string on success, kNoWrite for an unknown item or closed connection, and
  // otherwise the error text. The value is sent as a string whatever the item's type, and a
  // failure does not start a reconnect.
  std::string Write(const std::string& item_id, const std::string& value) override {
    std::lock_guard lk(mu_);
    auto it = items_.find(item_id);
    if (it == items_.end() || closed_) return kNoWrite;
    VARIANT arg;
    Var::Text(arg, value);
    std::string err;
    HRESULT hr = it->second.Call(L"Write", DISPATCH_METHOD, &arg, 1, nullptr, &err);
    VariantClear(&arg);
    return FAILED(hr) ? err : std::string();
  }

  void Close() override {
    std::lock_guard lk(mu_);
    // The destructor calls Close again after an explicit one, so the second call must do nothing.
    if (closed_) return;
    closed_ = true;
    // Item objects are released before their groups are removed and the server is disconnected.
    // Errors in these steps are ignored so that the teardown runs to its end.
    items_.clear();
    if (s_.groups) (void)s_.groups.Call(L"RemoveAll", DISPATCH_METHOD, nullptr, 0, nullptr);
    if (s_.server) (void)s_.server.Call(L"Disconnect", DISPATCH_METHOD, nullptr, 0, nullptr);
    s_ = Session{};
  }

 private:
  // The caller must hold mu_. An id that fails does not stop the rest.
  std::string AddLocked(const std::vector<std::string>& item_ids) {
    std::string failures;
    for (const auto& id : item_ids) {
      VARIANT args[2];
      Var::Text(args[0], id);
      // The same handle serves for every item, since items are looked up by id in items_.
      Var::Long(args[1], 1);  // client handle
      std::string err;
      Disp item = s_.items.Object(L"AddItem", DISPATCH_METHOD, args, 2, &err);
      VariantClear(&args[0]);
      if (!item) {
        // New failures go in front with no separator: if a and then b fail, the text is
        // "b:<error>a:<error>".
        failures = id + ":" + (err.empty() ? std::string("AddItem failed") : err) + failures;
        continue;
      }
      // Adding an id again replaces its object and releases the earlier one.
      items_[id] = std::move(item);
      // Each id is kept once, in the order of first success. It stays here even if a later
      // reconnect cannot add it, so the next reconnect tries it again.
      if (std::find(added_.begin(), added_.end(), id) == added_.end()) added_.push_back(id);
    }
    if (!failures.empty() && diag_) diag_("add items: " + failures);
    return failures;
  }

  // After a failed read: when the server no longer reports the running state, connect again
  // (every 100 ms until it works) and add the connection's items again. Holds the lock.
  void ReconnectIfStopped() {
    Var state;
    // A ServerState call that itself fails also counts as not running.
    if (SUCCEEDED(s_.server.Call(L"ServerState", DISPATCH_PROPERTYGET, nullptr, 0, &state.v)) && state.v.vt == VT_I4 &&
        state.v.lVal == kOpcStatusRunning) {
      return;
    }
    if (diag_) diag_("server " + prog_id_ + " not running: reconnecting");
    // These objects belong to the old session and are of no use in the new one.
    items_.clear();
    for (;;) {
      // Built aside, so s_ is replaced only once the whole chain down to the item collection
      // works.
      Session s;
      if (ConnectSession(s, prog_id_, nodes_, true).empty()) {
        s_ = std::move(s);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // A copy, because AddLocked may append to added_ while it walks the list it was given.
    auto again = added_;
    (void)AddLocked(again);
  }

  const std::string prog_id_;
  const std::vector<std::string> nodes_;
  Session s_;
  DiagnosticSink diag_;
  std::mutex mu_;
  bool closed_ = false;
  std::map<std::string, Disp> items_;
  std::vector<std::string> added_;
};

// Each call builds its own automation object, so the calls share only the diagnostic sink. The
// session made by Connect lives on in its ComConnection; those of ListServers and Browse end with
// the call.
class ComAccess final : public OpcAccess {
 public:
  explicit ComAccess(DiagnosticSink diag) : diag_(std::move(diag)) {}

  ConnectResult Connect(const std::string& prog_id, const std::vector<std::string>& nodes,
                        const std::vector<std::string>& item_ids) override {
    Session s;
    std::string err = ConnectSession(s, prog_id, nodes, true);
    if (!err.empty()) {
      if (diag_) diag_(err);
      return {nullptr, err};
    }
    // Items that cannot be added do not fail the connection: they are reported through diag_, and
    // Read later gives nothing for them.
    auto c = std::make_shared<ComConnection>(prog_id, nodes, std::move(s), diag_);
    (void)c->Add(item_ids);
    return {c, {}};
  }

  std::vector<std::string> ListServers(const std::string& node) override {
    Disp server = NewAutomation();
    VARIANT arg;
    Var::Text(arg, node);
    Var list;
    std::string err;
    HRESULT hr = server.Call(L"GetOPCServers", DISPATCH_METHOD, &arg, 1, &list.v, &err);
    VariantClear(&arg);
    std::vector<std::string> out;
    if (FAILED(hr)) {
      if (diag_) diag_("GetOPCServers " + node + ": " + err);
      return out;
    }
    if (!(list.v.vt & VT_ARRAY) || !list.v.parray) return out;
    SAFEARRAY* sa = list.v.parray;
    // These start values describe an empty range, so the loop does not run if the bounds cannot be
    // read.
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(sa, 1, &lo);
    SafeArrayGetUBound(sa, 1, &hi);
    for (LONG i = lo; i <= hi; ++i) {
      Var e;
      // The element type decides what SafeArrayGetElement writes: a BSTR copy that must be freed
      // here, or a whole VARIANT that e clears.
      if ((list.v.vt & VT_TYPEMASK) == VT_BSTR) {
        BSTR b = nullptr;
        if (SUCCEEDED(SafeArrayGetElement(sa, &i, &b)) && b) {
          std::string name = Narrow(b);
          SysFreeString(b);
          if (!name.empty()) out.push_back(name);
        }
      } else if (SUCCEEDED(SafeArrayGetElement(sa, &i, &e.v)) && e.v.vt == VT_BSTR) {
        std::string name = Narrow(e.v.bstrVal);
        if (!name.empty()) out.push_back(name);
      }
    }
    return out;
  }

  std::optional<AccessTree> Browse(const std::string& prog_id, const std::vector<std::string>& nodes) override {
    Session s;
    // nullopt means that no connection or no browser was available; a server without items gives a
    // root with no children instead.
    if (!ConnectSession(s, prog_id, nodes, false).empty()) return std::nullopt;
    Disp browser = s.server.Object(L"CreateBrowser", DISPATCH_METHOD);
    if (!browser) return std::nullopt;
    AccessTree root{"root", {}, {}};
    Walk(browser, root, 0);
    (void)s.server.Call(L"Disconnect", DISPATCH_METHOD, nullptr, 0, nullptr);
    return root;
  }

 private:
  // Copies the names out before anything else is done, because Count and Item describe the
  // browser's current position and filter, which Walk changes as it goes.
  static std::vector<std::string> Names(const Disp& browser) {
    std::vector<std::string> out;
    Var count;
    if (FAILED(browser.Call(L"Count", DISPATCH_PROPERTYGET, nullptr, 0, &count.v))) return out;
    long n = count.v.vt == VT_I4 ? count.v.lVal : 0;
    // Automation collections count from 1.
    for (long i = 1; i <= n; ++i) {
      VARIANT arg;
      Var::Long(arg, i);
      Var name;
      if (SUCCEEDED(browser.Call(L"Item", DISPATCH_METHOD, &arg, 1, &name.v)) && name.v.vt == VT_BSTR) {
        out.push_back(Narrow(name.v.bstrVal));
      }
    }
    return out;
  }

  // Leaves first, then each branch, descending and coming back up.
  void Walk(const Disp& browser, AccessTree& node, int depth) {
    // The root is depth 0, so levels 0 to 32 are listed. A branch one level deeper stays in the
    // tree as an empty node.
    if (depth > 32) return;  // a server whose tree loops stops here
    (void)browser.Call(L"ShowLeafs", DISPATCH_METHOD, nullptr, 0, nullptr);
    for (const auto& leaf : Names(browser)) {
      VARIANT arg;
      Var::Text(arg, leaf);
      Var id;
      // The bare leaf name serves as the item id when the server cannot give the full one.
      std::string item_id = leaf;
      if (SUCCEEDED(browser.Call(L"GetItemID", DISPATCH_METHOD, &arg, 1, &id.v)) && id.v.vt == VT_BSTR) item_id = Narrow(id.v.bstrVal);
      VariantClear(&arg);
      node.leaves.push_back({leaf, item_id});
    }
    (void)browser.Call(L"ShowBranches", DISPATCH_METHOD, nullptr, 0, nullptr);
    for (const auto& branch : Names(browser)) {
      VARIANT arg;
      Var::Text(arg, branch);
      HRESULT hr = browser.Call(L"MoveDown", DISPATCH_METHOD, &arg, 1, nullptr);
      VariantClear(&arg);
      // The position has not changed, so there must be no MoveUp for this branch; each successful
      // MoveDown is paired with one below.
      if (FAILED(hr)) continue;
      AccessTree sub{branch, {}, {}};
      // The recursion leaves the browser at the child's position, showing its branches. This loop
      // is unaffected because its names were already copied.
      Walk(browser, sub, depth + 1);
      node.branches.push_back(std::move(sub));
      (void)browser.Call(L"MoveUp", DISPATCH_METHOD, nullptr, 0, nullptr);
    }
  }

  DiagnosticSink diag_;
};

}  // namespace

// The static initializer runs once even if several threads arrive together, and it runs before the
// access object can create any COM object.
std::shared_ptr<OpcAccess> NewPlatformAccess(DiagnosticSink diagnostics) {
  // Once for the process, in the multithreaded apartment: every task that serves a call may use it.
  static const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  (void)init;
  return std::make_shared<ComAccess>(std::move(diagnostics));
}

}  // namespace corvane::tarnbridge

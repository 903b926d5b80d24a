// The OPC UA server and Huawei Cloud routes of the system controller.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <zip.h>

#include "config/config.h"
#include "config/json.h"
#include "log/log.h"
#include "service/deploy_package.h"
#include "util/file.h"
#include "web/controller/apicommon/apicommon.h"
#include "web/controller/system/package.h"
#include "web/controller/system/system.h"

namespace corvane::web::controller::system {

namespace {

// Gives the values shown while the configuration has no OPC UA section. They are only sent to the
// client, not stored, so the section stays absent until settings are saved.
config::OPCUAConfig DefaultOpcUa() {
  config::OPCUAConfig d;
  d.Enabled = false;
  d.AuthMode = "anonymous";
  d.Port = 4840;
  d.Security = std::vector<config::OPCUASecurity>{config::OPCUASecurity{"None", std::nullopt}};
  return d;
}

// Creates or truncates the file with the mode and writes the data.
Result<> WriteWithMode(const std::filesystem::path& target, std::string_view data, mode_t mode) {
  // The mode given to open counts only for a new file and is reduced by the umask, which is why
  // fchmod follows. It comes before the first byte, so that an existing 0644 file is narrowed to
  // 0600 before a private key goes in.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Failf("open {}: {}", target.string(), std::strerror(errno));
  ::fchmod(fd, mode);
  size_t done = 0;
  // A write may take fewer bytes than asked: with 10000 bytes and a first write of 4096, the next
  // one starts at 4096 with 5904 left. An interrupted call is simply repeated.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      int e = errno;
      ::close(fd);
      return Failf("write {}: {}", target.string(), std::strerror(e));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return Failf("close {}: {}", target.string(), std::strerror(errno));
  return {};
}

// Unpacks one entry into memory, with the limit kMaxCertEntryBytes applied twice: to the size the
// archive declares, when it has one, and to the bytes that really come out.
Result<std::string> ReadEntry(zip_t* za, zip_uint64_t index, const char* name) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, index, 0, &st) != 0) return Failf("open {}: {}", name, zip_strerror(za));
  if ((st.valid & ZIP_STAT_SIZE) && st.size > kMaxCertEntryBytes) {
    return Failf("{}: larger than {} bytes", name, kMaxCertEntryBytes);
  }
  // The pointer closes the entry on each return below, and does nothing if the open failed.
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> f(zip_fopen_index(za, index, 0), zip_fclose);
  if (!f) return Failf("open {}: {}", name, zip_strerror(za));
  std::string out;
  char buf[8192];
  for (;;) {
    zip_int64_t n = zip_fread(f.get(), buf, sizeof buf);
    if (n < 0) return Failf("read {}: {}", name, zip_file_strerror(f.get()));
    if (n == 0) break;
    // Tested before the append, so out never grows past the limit even if the declared size was
    // missing or too small.
    if (out.size() + static_cast<size_t>(n) > kMaxCertEntryBytes) {
      return Failf("{}: larger than {} bytes", name, kMaxCertEntryBytes);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

void SystemController::getOpcUaSettings(http::Context& c) const {
  auto cfg = config::Get();
  if (!cfg->OPCUA) {
    SuccessResponse(c, config::ToJson(DefaultOpcUa()));
    return;
  }
  OrderedJson data = config::ToJson(*cfg->OPCUA);
  // The stored password is not sent out. updateOpcUaSettings takes an empty password as "keep the
  // old one", so a client can post these settings back without wiping it.
  data["password"] = "";
  SuccessResponse(c, data);
}

void SystemController::updateOpcUaSettings(http::Context& c) const {
  // With exceptions switched off, bad JSON yields a discarded value, which the next check turns
  // into an error answer.
  Json body = Json::parse(c.Body(), nullptr, false);
  config::OPCUAConfig next;
  if (body.is_discarded() || !body.is_object()) {
    Error e("invalid request body: a JSON object is expected");
    InternalErrorResponse(c, &e);
    return;
  }
  if (auto r = config::FromJson(body, next); !r) {
    InternalErrorResponse(c, &r.error());
    return;
  }
  std::optional<config::OPCUAConfig> before;
  auto r = config::Update([&](config::Config& cfg) {
    // The old section is taken inside the update, so it is exactly the one being replaced, and the
    // decision about the server below rests on it.
    before = cfg.OPCUA;
    // An empty password keeps the stored one, which also means that this route can't clear a
    // password.
    if (next.Password.empty() && before) next.Password = before->Password;
    cfg.OPCUA = next;
  });
  if (InternalErrorResponse(c, r)) return;
  const auto& nb = st_->o.northbound;
  // What happens depends on the state before: absent or disabled leads to a reset, whatever the
  // new state is; enabled to disabled leads to a stop. Enabled to enabled calls neither, and
  // restartOpcUaServer is the route for that. A failed save has already returned, leaving the
  // server alone.
  if (!before || !before->Enabled) {
    nb.OpcUaReset();
  } else if (!next.Enabled) {
    nb.OpcUaStop();
  }
  SuccessResponse(c);
}

void SystemController::restartOpcUaServer(http::Context& c) const {
  st_->o.northbound.OpcUaReset();
  SuccessResponse(c);
}

void SystemController::genServerCert(http::Context& c) const {
  std::error_code ec;
  // This overload reports through ec and doesn't throw, so an existing directory or a failure
  // doesn't end the handler here.
  std::filesystem::create_directories(st_->o.CertDir, ec);
  auto r = st_->o.northbound.GenerateServerCert(kServerCertBits, kServerCertValidity);
  if (InternalErrorResponse(c, r)) return;
  SuccessResponse(c);
}

void SystemController::importServerCert(http::Context& c) const {
  if (const auto& err = c.FormError()) {
    InternalErrorResponse(c, &*err);
    return;
  }
  const http::FormFile* f = c.GetFormFile("file");
  if (!f) {
    Error e("http: no such file");
    InternalErrorResponse(c, &e);
    return;
  }
  if (f->data.size() > kMaxUploadBytes) {
    Error e("file size exceeds the limit of 50 MiB");
    InternalErrorResponse(c, &e);
    return;
  }
  zip_error_t zerr;
  zip_error_init(&zerr);
  // The 0 tells libzip not to free the buffer: the source only borrows the uploaded bytes, which
  // must outlive the archive. They belong to the request, so they do.
  zip_source_t* src = zip_source_buffer_create(f->data.data(), f->data.size(), 0, &zerr);
  if (!src) {
    Error e(std::string("zip: ") + zip_error_strerror(&zerr));
    zip_error_fini(&zerr);
    InternalErrorResponse(c, &e);
    return;
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &zerr);
  if (!za) {
    // libzip takes over the source only when the open succeeds; on failure it still has to be
    // freed here.
    zip_source_free(src);
    Error e(std::string("zip: not a valid zip file: ") + zip_error_strerror(&zerr));
    zip_error_fini(&zerr);
    InternalErrorResponse(c, &e);
    return;
  }
  zip_error_fini(&zerr);
  // From here on each return releases the archive. zip_discard suits a read-only use, since it
  // closes without writing anything back.
  std::unique_ptr<zip_t, void (*)(zip_t*)> archive(za, zip_discard);

  const auto dir = st_->o.CertDir;
  std::error_code ec;
  // A failure isn't reported here; a directory that is still missing shows up when WriteWithMode
  // opens its target.
  std::filesystem::create_directories(dir, ec);
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    // The raw flag returns the name as stored, without character set conversion, so the
    // comparisons below work on the exact bytes.
    const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!name) continue;
    std::string_view entry(name);
    if (entry.ends_with('/')) continue;
    std::filesystem::path target;
    mode_t mode = 0644;
    // Names must match exactly and only choose between two fixed targets. An entry such as
    // "sub/server_cert.cer" is skipped, and no path from the archive decides where a file is
    // written.
    if (entry == "server_cert.cer") {
      target = dir / "cert.pem";
    } else if (entry == "server_cert.key") {
      target = dir / "key.pem";
      mode = 0600;  // the private key
    } else {
      continue;
    }
    // The entry is unpacked completely before its target is opened, because opening truncates: a
    // damaged or oversized entry leaves the file it would have replaced as it was.
    auto data = ReadEntry(za, static_cast<zip_uint64_t>(i), name);
    if (!data) {
      InternalErrorResponse(c, &data.error());
      return;
    }
    if (InternalErrorResponse(c, WriteWithMode(target, *data, mode))) return;
  }
  SuccessResponse(c);
}

void SystemController::exportServerCert(http::Context& c) const {
  c.Header("Content-type", "application/octet-stream");
  c.Header("Content-Disposition", "attachment; filename= server_cert.pem");
  std::ifstream in(st_->o.CertDir / "cert.pem", std::ios::binary);
  if (!in) {
    Error e(fmt::format("open {}: no such file or directory", (st_->o.CertDir / "cert.pem").string()));
    // The download headers were set before the file was opened, so they are dropped first;
    // otherwise the error would be sent as an attachment.
    c.ResetResponse();
    InternalErrorResponse(c, &e);
    return;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  c.Status(200);
  c.MutableResponseBody() = ss.str();
}

void SystemController::downloadClientCert(http::Context& c) const {
  c.Header("Content-type", "application/octet-stream");
  c.Header("Content-Disposition", "attachment; filename= cert.zip");
  std::string body;
  Result<> r;
  {
    // The sink appends to body by reference. The inner block ends the writer's life before body is
    // moved into the response.
    service::ZipWriter zip(
        [&body](std::string_view bytes) -> Result<> {
          body.append(bytes);
          return {};
        },
        4096);
    r = st_->o.northbound.CreateClientCert(zip);
    auto closed = zip.Close();
    // Close runs even after a failure, but its error counts only if creating the certificate
    // succeeded, so the first error is the one reported.
    if (r && !closed) r = closed;
  }
  if (!r) {
    c.ResetResponse();
    InternalErrorResponse(c, &r.error());
    return;
  }
  c.Status(200);
  c.MutableResponseBody() = std::move(body);
}

void SystemController::getHuaweiSettings(http::Context& c) const {
  auto cfg = config::Get();
  OrderedJson data = OrderedJson::object();
  // The connection state is asked from the running link, while the other fields come from the
  // configuration and read as false and empty when the section is absent.
  data["connected"] = st_->o.northbound.HuaweiConnected();
  data["enabled"] = cfg->HuaweiIot ? cfg->HuaweiIot->Enabled : false;
  data["serverAddr"] = cfg->HuaweiIot ? cfg->HuaweiIot->ServerAddr : std::string();
  SuccessResponse(c, data);
}

void SystemController::updateHuaweiSettings(http::Context& c) const {
  auto form = apicommon::RequestForm::Read(c, "HuaweiIoT");
  if (!form) {
    InternalErrorResponse(c, &form.error());
    return;
  }
  config::HuaweiIotConfig h;
  if (auto r = form->Bool("enabled", h.Enabled); !r) {
    InternalErrorResponse(c, &r.error());
    return;
  }
  if (auto r = form->Text("serverAddr", h.ServerAddr); !r) {
    InternalErrorResponse(c, &r.error());
    return;
  }
  // The whole section is replaced, and this handler doesn't restart the link; restartHuawei does
  // that.
  auto r = config::Update([&](config::Config& cfg) { cfg.HuaweiIot = h; });
  if (InternalErrorResponse(c, r)) return;
  SuccessResponse(c);
}

void SystemController::restartHuawei(http::Context& c) const {
  st_->o.northbound.HuaweiRestart();
  SuccessResponse(c);
}

}  // namespace corvane::web::controller::system

// The client-certificate archive in tests: made into memory and read back with libzip.
#pragma once
#include <zip.h>

#include <map>
#include <string>
#include <vector>

#include "transpond/opcuaserver/opcuaserver.h"

namespace corvane::opcuaserver_test {

namespace ous = corvane::transpond::opcuaserver;

// A CreateClientCert archive of the server files in dir, with its result in *r.
inline std::string ArchiveBytes(const std::string& dir, Result<>* r) {
  std::string bytes;
  service::ZipWriter zw([&](std::string_view b) -> Result<> {
    bytes.append(b);
    return {};
  });
  *r = ous::CreateClientCert(zw, dir);
  (void)zw.Close();
  return bytes;
}

struct ZipEntry {
  std::string name, data;
  int32_t method = -1;  // ZIP_CM_*
};

// The entries of an archive in order (empty when it does not open).
inline std::vector<ZipEntry> Unzip(const std::string& bytes) {
  std::vector<ZipEntry> out;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* z = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err) : nullptr;
  if (!z) {
    if (src) zip_source_free(src);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    ZipEntry e{st.name, std::string(st.size, '\0'), st.comp_method};
    if (zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0)) {
      zip_fread(f, e.data.data(), st.size);
      zip_fclose(f);
    }
    out.push_back(std::move(e));
  }
  zip_close(z);
  return out;
}

// The entries of a new client-certificate archive by name.
inline std::map<std::string, std::string> ArchiveEntries(const std::string& dir) {
  Result<> r;
  std::map<std::string, std::string> out;
  for (auto& e : Unzip(ArchiveBytes(dir, &r))) out[e.name] = std::move(e.data);
  return out;
}

}  // namespace corvane::opcuaserver_test

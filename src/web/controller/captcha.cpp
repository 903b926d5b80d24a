#include <gd.h>

#include <cmath>
#include <cstring>

#include "log/log.h"
#include "random/random.h"
#include "web/controller/login.h"

namespace corvane::web::controller {

namespace {

// Uniform random integer in [0, n).
int RandInt(int n) {
  uint32_t v;
  random::FillRandom(&v, sizeof v);
  return static_cast<int>(v % static_cast<uint32_t>(n));
}

std::string RandomDigits(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += static_cast<char>('0' + RandInt(10));
  return out;
}

// Segments a..g of a seven-segment digit.
constexpr uint8_t kSegments[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};

}  // namespace

std::string RenderCaptcha(std::string_view digits, int width, int height) {
  gdImagePtr img = gdImageCreateTrueColor(width, height);
  if (!img) return {};
  int bg = gdImageColorAllocate(img, 255, 255, 255);
  gdImageFilledRectangle(img, 0, 0, width - 1, height - 1, bg);
  int ink = gdImageColorAllocate(img, 30 + RandInt(60), 60 + RandInt(80), 120 + RandInt(100));
  // Noise dots.
  for (int i = 0; i < width * height / 40; ++i) {
    gdImageSetPixel(img, RandInt(width), RandInt(height), ink);
  }
  int n = static_cast<int>(digits.size());
  double cell = static_cast<double>(width) / (n + 1);
  double dw = cell * 0.55, dh = height * 0.55;
  gdImageSetThickness(img, std::max(2, height / 22));
  for (int i = 0; i < n; ++i) {
    int d = digits[i] - '0';
    if (d < 0 || d > 9) continue;
    double x0 = cell * (i + 0.75) + RandInt(7) - 3;
    double y0 = (height - dh) / 2 + RandInt(9) - 4;
    double slant = (RandInt(21) - 10) / 60.0;
    auto pt = [&](double fx, double fy) {
      return std::pair<int, int>{static_cast<int>(x0 + fx * dw + (1 - fy) * slant * dh), static_cast<int>(y0 + fy * dh)};
    };
    auto seg = [&](double ax, double ay, double bx, double by) {
      auto a = pt(ax, ay);
      auto b = pt(bx, by);
      gdImageLine(img, a.first, a.second, b.first, b.second, ink);
    };
    uint8_t s = kSegments[d];
    if (s & 0x01) seg(0, 0, 1, 0);
    if (s & 0x02) seg(1, 0, 1, 0.5);
    if (s & 0x04) seg(1, 0.5, 1, 1);
    if (s & 0x08) seg(0, 1, 1, 1);
    if (s & 0x10) seg(0, 0.5, 0, 1);
    if (s & 0x20) seg(0, 0, 0, 0.5);
    if (s & 0x40) seg(0, 0.5, 1, 0.5);
  }
  // A wavy stroke across the digits.
  gdImageSetThickness(img, 2);
  double amp = height / 8.0, phase = RandInt(628) / 100.0, freq = (2 + RandInt(3)) * M_PI / width;
  int py = static_cast<int>(height / 2 + amp * std::sin(phase));
  for (int x = 1; x < width; ++x) {
    int y = static_cast<int>(height / 2 + amp * std::sin(phase + x * freq));
    gdImageLine(img, x - 1, py, x, y, ink);
    py = y;
  }
  int size = 0;
  void* png = gdImagePngPtr(img, &size);
  std::string out;
  if (png && size > 0) out.assign(static_cast<const char*>(png), static_cast<size_t>(size));
  if (png) gdFree(png);
  gdImageDestroy(img);
  return out;
}

// ---- CaptchaStore ----

CaptchaStore::CaptchaStore(std::size_t capacity, Clock::duration ttl) : capacity_(capacity), ttl_(ttl) {}

std::string CaptchaStore::New() {
  std::string id = random::Alphanumeric(20);
  auto now = Clock::now();
  std::lock_guard lk(mu_);
  std::erase_if(items_, [&](const auto& kv) { return now - kv.second.second >= ttl_; });
  while (items_.size() >= capacity_) {
    auto oldest = items_.begin();
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->second.second < oldest->second.second) oldest = it;
    }
    items_.erase(oldest);
  }
  items_[id] = {RandomDigits(6), now};
  return id;
}

bool CaptchaStore::Reload(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = items_.find(id);
  if (it == items_.end()) return false;
  it->second = {RandomDigits(6), Clock::now()};
  return true;
}

std::optional<std::string> CaptchaStore::Digits(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = items_.find(id);
  if (it == items_.end() || Clock::now() - it->second.second >= ttl_) return std::nullopt;
  return it->second.first;
}

bool CaptchaStore::Verify(const std::string& id, std::string_view answer) {
  std::lock_guard lk(mu_);
  auto it = items_.find(id);
  if (it == items_.end()) return false;
  bool ok = Clock::now() - it->second.second < ttl_ && it->second.first == answer;
  items_.erase(it);
  return ok;
}

// ---- CaptchaController ----

void CaptchaController::Init(http::RouterGroup& root) {
  root.GET("/captcha/refresh", [this](http::Context& c) { refresh(c); });
  root.GET("/captcha/server/:name", [this](http::Context& c) { serve(c); });
}

void CaptchaController::refresh(http::Context& c) { SuccessResponse(c, Json(store_.New())); }

void CaptchaController::serve(http::Context& c) {
  std::string name(c.Param("name"));
  log::Module("web").Debug("getImage {}", name);
  size_t dot = name.rfind('.');
  std::string id = name.substr(0, dot);
  std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
  if (ext != ".png" || id.empty()) {
    c.String(404, "404 page not found\n");
    return;
  }
  if (!c.Query("reload").empty()) store_.Reload(id);
  auto digits = store_.Digits(id);
  if (!digits) {
    c.String(404, "404 page not found\n");
    return;
  }
  c.Header("Cache-Control", "no-cache, no-store, must-revalidate");
  c.Header("Pragma", "no-cache");
  c.Header("Expires", "0");
  c.Data(200, "image/png", RenderCaptcha(*digits));
}

}  // namespace corvane::web::controller

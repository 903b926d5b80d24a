/*
 * Draws digit captchas as PNG pictures and checks the answers. CaptchaStore maps random ids to
 * digits and a start time under one mutex; the controller hands out an id on refresh and renders
 * the stored digits when the picture is requested. RenderCaptcha draws noise, seven-segment digits
 * and a wave on a Canvas, whose Png method compresses and frames the pixels. An id can be shown
 * repeatedly but verified once.
 */
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "log/log.h"
#include "random/random.h"
#include "web/controller/login.h"

namespace corvane::web::controller {

namespace {

// Uniform random integer in [0, n).
int RandInt(int n) {
  // The range n must be positive, since it is the divisor below.
  uint32_t v;
  random::FillRandom(&v, sizeof v);
  return static_cast<int>(v % static_cast<uint32_t>(n));
}

// Kept as text so that leading zeros survive and the answer can be compared character by
// character.
std::string RandomDigits(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += static_cast<char>('0' + RandInt(10));
  return out;
}

// Segments a..g of a seven-segment digit.
constexpr uint8_t kSegments[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};

struct Rgb {
  uint8_t r, g, b;
};

// An RGB picture with the few strokes a captcha needs, written as an 8-bit truecolour PNG. Our
// own, so the gateway loads no image library (with its codec chain) for one small picture.
class Canvas {
 public:
  // Pixels are stored row by row, three bytes each. The cast makes the size computation run in
  // size_t instead of int.
  Canvas(int width, int height, Rgb fill) : w_(width), h_(height), px_(static_cast<size_t>(width) * height * 3) {
    for (size_t i = 0; i < px_.size(); i += 3) {
      px_[i] = fill.r;
      px_[i + 1] = fill.g;
      px_[i + 2] = fill.b;
    }
  }

  void Set(int x, int y, Rgb c) {
    // Points outside the picture are dropped here, so thick lines, slanted digits and the wave may
    // run over the edge without checks of their own.
    if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
    uint8_t* p = &px_[(static_cast<size_t>(y) * w_ + x) * 3];
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
  }

  // A line `thickness` pixels wide: a square pen moved along the line's pixels.
  void Line(int x0, int y0, int x1, int y1, int thickness, Rgb c) {
    // Pen offsets around each line pixel: thickness 2 covers 0 to 1, 3 covers -1 to 1, and 4
    // covers -1 to 2.
    const int lo = -(thickness - 1) / 2, hi = thickness / 2;
    const int dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
    const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    // Bresenham's algorithm with dy held negative. From (0,0) to (2,1) the error starts at 1; the
    // first round moves both ways to (1,1), the second only sideways to (2,1).
    int err = dx + dy;
    for (;;) {
      for (int oy = lo; oy <= hi; ++oy)
        for (int ox = lo; ox <= hi; ++ox) Set(x0 + ox, y0 + oy, c);
      if (x0 == x1 && y0 == y1) break;
      // Both tests use this one value taken before either update, which is what allows a diagonal
      // step.
      const int e2 = 2 * err;
      if (e2 >= dy) {
        err += dy;
        x0 += sx;
      }
      if (e2 <= dx) {
        err += dx;
        y0 += sy;
      }
    }
  }

  // Empty when the picture could not be compressed.
  std::string Png() const {
    std::vector<uint8_t> raw;
    raw.reserve(static_cast<size_t>(h_) * (1 + w_ * 3));
    for (int y = 0; y < h_; ++y) {
      raw.push_back(0);  // filter: none
      const uint8_t* row = &px_[static_cast<size_t>(y) * w_ * 3];
      raw.insert(raw.end(), row, row + static_cast<size_t>(w_) * 3);
    }
    // compressBound gives the worst case, so the buffer is large enough. compress2 then overwrites
    // the length with the bytes really used, and the string is cut to it.
    uLongf packed_len = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packed_len, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_len, raw.data(), static_cast<uLong>(raw.size()),
                  Z_BEST_COMPRESSION) != Z_OK)
      return {};
    packed.resize(packed_len);

    std::string out = "\x89PNG\r\n\x1a\n";
    std::string ihdr;
    Be32(ihdr, static_cast<uint32_t>(w_));
    Be32(ihdr, static_cast<uint32_t>(h_));
    // The explicit length is needed because the literal holds zero bytes, at which a plain
    // conversion would stop.
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, truecolour, deflate, no filter set, no interlace
    Chunk(out, "IHDR", ihdr);
    Chunk(out, "IDAT", packed);
    Chunk(out, "IEND", {});
    return out;
  }

 private:
  // PNG stores numbers with the most significant byte first: 150 becomes 00 00 00 96.
  static void Be32(std::string& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xFF);
  }
  static void Chunk(std::string& out, const char* type, const std::string& data) {
    Be32(out, static_cast<uint32_t>(data.size()));
    // Marks the start of the type: the checksum covers type and data but not the length field,
    // while the length counts the data alone.
    const size_t at = out.size();
    out.append(type, 4);
    out += data;
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(out.data() + at),
                            static_cast<uInt>(out.size() - at));
    Be32(out, static_cast<uint32_t>(crc));
  }

  int w_, h_;
  std::vector<uint8_t> px_;
};

}  // namespace

std::string RenderCaptcha(std::string_view digits, int width, int height) {
  // The upper bound also keeps products such as width * height within int; the largest is
  // 16777216.
  if (width <= 0 || height <= 0 || width > 4096 || height > 4096) return {};
  Canvas img(width, height, {255, 255, 255});
  const Rgb ink{static_cast<uint8_t>(30 + RandInt(60)), static_cast<uint8_t>(60 + RandInt(80)),
                static_cast<uint8_t>(120 + RandInt(100))};
  // Noise dots.
  for (int i = 0; i < width * height / 40; ++i) img.Set(RandInt(width), RandInt(height), ink);
  int n = static_cast<int>(digits.size());
  // One cell more than there are digits leaves room at both sides. With width 210 and six digits a
  // cell is 30, a digit 16.5 wide, and the first starts at 22.5, give or take 3 pixels.
  double cell = static_cast<double>(width) / (n + 1);
  double dw = cell * 0.55, dh = height * 0.55;
  const int stroke = std::max(2, height / 22);
  for (int i = 0; i < n; ++i) {
    int d = digits[i] - '0';
    // Other characters draw nothing but still take up their cell.
    if (d < 0 || d > 9) continue;
    double x0 = cell * (i + 0.75) + RandInt(7) - 3;
    double y0 = (height - dh) / 2 + RandInt(9) - 4;
    // Between -1/6 and 1/6. The shift is scaled by the distance from the baseline, so the foot
    // stays put and the top leans: at height 80 a digit is 44 tall and its top moves by up to
    // about 7 pixels.
    double slant = (RandInt(21) - 10) / 60.0;
    auto pt = [&](double fx, double fy) {
      return std::pair<int, int>{static_cast<int>(x0 + fx * dw + (1 - fy) * slant * dh), static_cast<int>(y0 + fy * dh)};
    };
    auto seg = [&](double ax, double ay, double bx, double by) {
      auto a = pt(ax, ay);
      auto b = pt(bx, by);
      img.Line(a.first, a.second, b.first, b.second, stroke, ink);
    };
    // Each bit switches one stroke on. Digit 1 is 0x06, so only the two right-hand strokes are
    // drawn.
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
  double amp = height / 8.0, phase = RandInt(628) / 100.0, freq = (2 + RandInt(3)) * M_PI / width;
  // The previous height is carried along so that each column is joined to the last one and steep
  // parts show no gaps. Over the full width the curve makes one to two whole waves.
  int py = static_cast<int>(height / 2 + amp * std::sin(phase));
  for (int x = 1; x < width; ++x) {
    int y = static_cast<int>(height / 2 + amp * std::sin(phase + x * freq));
    img.Line(x - 1, py, x, y, 2, ink);
    py = y;
  }
  return img.Png();
}

// ---- CaptchaStore ----

CaptchaStore::CaptchaStore(std::size_t capacity, Clock::duration ttl) : capacity_(capacity), ttl_(ttl) {}

std::string CaptchaStore::New() {
  std::string id = random::Alphanumeric(20);
  auto now = Clock::now();
  std::lock_guard lk(mu_);
  // Expired entries go first, so live ones are evicted only when the store is still full.
  std::erase_if(items_, [&](const auto& kv) { return now - kv.second.second >= ttl_; });
  while (items_.size() >= capacity_) {
    auto oldest = items_.begin();
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      // A linear search for the earliest start time; a reload renews that time and so postpones
      // eviction.
      if (it->second.second < oldest->second.second) oldest = it;
    }
    items_.erase(oldest);
  }
  items_[id] = {RandomDigits(6), now};
  return id;
}

// New digits make the earlier picture's answer wrong, and the lifetime starts again. An expired
// entry that has not been removed yet becomes usable once more.
bool CaptchaStore::Reload(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = items_.find(id);
  if (it == items_.end()) return false;
  it->second = {RandomDigits(6), Clock::now()};
  return true;
}

// Does not consume the entry, so the same picture can be fetched again before it is answered.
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
  // Removed whether the answer was right or wrong, so each further guess needs a new captcha.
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
  // Split at the last dot: "a.b.png" gives the id "a.b". Without a dot the whole name becomes the
  // id and the empty extension leads to 404.
  std::string id = name.substr(0, dot);
  std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
  if (ext != ".png" || id.empty()) {
    c.String(404, "404 page not found\n");
    return;
  }
  // Must come before the digits are read, or the old picture would be served. An unknown id needs
  // no check here because the lookup below answers it with 404.
  if (!c.Query("reload").empty()) store_.Reload(id);
  auto digits = store_.Digits(id);
  if (!digits) {
    c.String(404, "404 page not found\n");
    return;
  }
  // The same address can show different digits after a reload, so a cached picture could no longer
  // match the stored answer.
  c.Header("Cache-Control", "no-cache, no-store, must-revalidate");
  c.Header("Pragma", "no-cache");
  c.Header("Expires", "0");
  c.Data(200, "image/png", RenderCaptcha(*digits));
}

}  // namespace corvane::web::controller

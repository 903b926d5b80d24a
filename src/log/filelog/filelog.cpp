/*
 * Connects the logger to a size-rotating file. The factory shares one writer with each hook it
 * creates, and a hook turns an entry into text and passes it on in Fire. RegisterFileSink
 * postpones all of this until the sink's maker is called.
 */
#include "log/filelog/filelog.h"

namespace corvane::log::filelog {

std::string DefaultFormat(const Entry& e) { return FormatPlain(e, ""); }

FileHook::FileHook(std::shared_ptr<SizeRotatingWriter> writer, std::vector<Level> levels, Formatter formatter)
    : writer_(std::move(writer)), levels_(std::move(levels)), formatter_(std::move(formatter)) {}

Result<> FileHook::Fire(const Entry& e) { return writer_->Write(formatter_(e)); }

Result<std::shared_ptr<Hook>> Factory::CreateHook() {
  std::lock_guard lk(mu_);
  // The hook copies the level list and formatter here, so a later SetLevel or SetFormatter affects
  // only hooks created afterwards.
  return std::make_shared<FileHook>(file_, LevelsUpTo(level_), formatter_);
}

Result<QueryPage> Factory::Query(std::string_view, std::string_view, std::string_view, std::string_view,
                                 std::string_view, const Time&, const Time&, int, int, const Condition*) {
  return Fail("not supported");
}

void Factory::SetFormatter(Formatter f) {
  std::lock_guard lk(mu_);
  // Calling an empty std::function throws, so an empty formatter restores the default.
  formatter_ = f ? std::move(f) : Formatter(DefaultFormat);
}

void Factory::SetLevel(Level l) {
  std::lock_guard lk(mu_);
  level_ = l;
}

std::shared_ptr<Factory> CreateFactory(std::shared_ptr<SizeRotatingWriter> file, Logger& logger) {
  auto f = std::make_shared<Factory>(file);
  // The weak pointer keeps the exit handler from prolonging the writer's life.
  logger.RegisterExitHandler([w = std::weak_ptr<SizeRotatingWriter>(file)] {
    if (auto file = w.lock()) file->Close();
  });
  return f;
}

void RegisterFileSink(RotationOptions opts) {
  RegisterSinkFactory("file", [opts = std::move(opts)]() -> Result<std::shared_ptr<LoggerFactory>> {
    return std::shared_ptr<LoggerFactory>(CreateFactory(std::make_shared<SizeRotatingWriter>(opts)));
  });
}

}  // namespace corvane::log::filelog

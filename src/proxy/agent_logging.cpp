/*
 * Points the root logger at a rotating file and standard error; the old handlers go first, so
 * calling it again does not write each record twice.
 */
#include "proxy/agent_logging.h"

#include "core/app_logging.h"

namespace bexlor::proxy {

void configure_agent_logging(const std::filesystem::path& log_file) {
    app::Logger& root = app::get_logger("root");
    root.remove_handlers();
    root.set_level(app::LogLevel::Info);

    auto file = app::rotating_file_handler(log_file);
    file->set_level(app::LogLevel::Info);
    root.add_handler(file);

    auto console = std::make_shared<app::StderrHandler>(app::StderrLayout::TimeLevel);
    console->set_level(app::LogLevel::Info);
    // Acts only on the console handler it is added to.
    console->add_filter(app::SensitiveDataFilter{});
    root.add_handler(console);
}

}  // namespace bexlor::proxy

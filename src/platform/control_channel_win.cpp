// Windows starts no child with a control channel yet: the browser's pipe handles are not handed
// over, and no caller asks for a channel here (ControlChannel::supported() says so).
#include "platform/control_channel.h"

#include "platform/process.h"

namespace bexlor::platform {

struct ControlChannel::State {};

ControlChannel::ControlChannel() = default;
ControlChannel::ControlChannel(std::unique_ptr<State> state) : state_(std::move(state)) {}
ControlChannel::~ControlChannel() = default;
ControlChannel::ControlChannel(ControlChannel&&) noexcept = default;
ControlChannel& ControlChannel::operator=(ControlChannel&&) noexcept = default;

bool ControlChannel::valid() const { return false; }
bool ControlChannel::supported() { return false; }
std::size_t ControlChannel::receive(char*, std::size_t) { return 0; }
void ControlChannel::send_all(std::string_view) { throw ProcessError("No control channel on this system."); }
void ControlChannel::shut_down() noexcept {}

}  // namespace bexlor::platform

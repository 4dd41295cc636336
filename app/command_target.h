// Something that takes commands by id: the library tree, the active view, the frame. The frame
// asks its targets in order and the first that takes a command runs it.
#pragma once

#include <optional>

namespace folivo {

struct CommandState {
    bool enabled = true;
    std::optional<bool> checked;  // set for commands shown as a toggle
};

class CommandTarget {
public:
    virtual ~CommandTarget() = default;
    // The command's state when this target takes it, nullopt when it does not.
    virtual std::optional<CommandState> commandState(int id) = 0;
    virtual void runCommand(int id) = 0;
};

}  // namespace folivo

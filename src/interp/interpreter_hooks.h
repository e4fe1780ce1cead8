// The hooks through which the layers below ask about the interpreter without including it.
#pragma once

namespace quorvex {

/// Sets the runtime's interpreter-lock check (runtime/loop_thread.h) and
/// its blocking-wait hook (runtime/blocking_wait.h): a native wait made
/// with the interpreter lock held releases it for the wait's length.
/// Called once, first thing at module initialisation.
void install_interpreter_hooks() noexcept;

}  // namespace quorvex

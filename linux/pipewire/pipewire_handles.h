// The handles of PipeWire's client library that the PipeWire back end holds, each freed by the
// library's own call as it is reset or goes: the thread loop, the context, a loop's sources, the
// connection to the daemon and the stream on it. See "Through PipeWire" in docs/how-it-works.md.
#pragma once

#include <pipewire/pipewire.h>

#include <memory>

namespace platform {

struct thread_loop_free {
    void operator()(pw_thread_loop* loop) const { pw_thread_loop_destroy(loop); }
};
struct context_free {
    void operator()(pw_context* context) const { pw_context_destroy(context); }
};
struct core_free {
    void operator()(pw_core* core) const { pw_core_disconnect(core); }
};
struct stream_free {
    void operator()(pw_stream* stream) const { pw_stream_destroy(stream); }
};
// A source (a descriptor watched, a timer) is freed by the loop it was added to.
struct source_free {
    pw_loop* loop = nullptr;
    void operator()(spa_source* source) const { pw_loop_destroy_source(loop, source); }
};

using thread_loop_handle = std::unique_ptr<pw_thread_loop, thread_loop_free>;
using context_handle = std::unique_ptr<pw_context, context_free>;
using core_handle = std::unique_ptr<pw_core, core_free>;
using stream_handle = std::unique_ptr<pw_stream, stream_free>;
using source_handle = std::unique_ptr<spa_source, source_free>;

} // namespace platform

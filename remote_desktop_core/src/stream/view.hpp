#pragma once

#include "decode/decoder.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/task.hpp"
#include "stream/latest_frame.hpp"
#include "stream/video_frame.hpp"

#include <memory>
#include <utility>

namespace remote_desktop_core::stream {

// Starts the viewer's decode task on the run time: it decodes every queued
// frame in order and keeps the newest picture in the returned slot, until the
// queue closes or the task is aborted.
struct ViewPipeline {
    LatestFrame latest;
    runtime::TaskHandle task;
};
ViewPipeline spawn_view_pipeline(runtime::Receiver<VideoFrame> rx, std::unique_ptr<decode::VideoDecoder> decoder);

}  // namespace remote_desktop_core::stream

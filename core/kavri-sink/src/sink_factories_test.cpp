/*
 * Checks which sink each factory gives by pointing XDG_RUNTIME_DIR at a fresh temporary directory.
 * Without a pipewire-0 entry there, the factories give mock sinks; with an empty file of that
 * name, they give the PipeWire sinks. Either way each sink carries the given name or its default.
 */
#include "sink_factories.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "mock_sinks.h"
#include "pipewire_audio_sink.h"
#include "pipewire_video_sink.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "test_files.h"

namespace kavri::sink {
namespace {

TEST(SinkFactories, WithoutPipewireTheyGiveMockSinks) {
  testing::TempDir runtime;  // no "pipewire-0" in it
  testing::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.path().string());
  auto camera = create_default_video_sink("Phone Camera");
  auto mic = create_default_audio_sink("Phone Mic");
  EXPECT_NE(dynamic_cast<MockVideoSink*>(camera.get()), nullptr);
  EXPECT_NE(dynamic_cast<MockAudioSink*>(mic.get()), nullptr);
  EXPECT_EQ(camera->name(), "Phone Camera");
  EXPECT_EQ(mic->name(), "Phone Mic");
  EXPECT_EQ(create_default_video_sink()->name(), "Phone Camera (Virtual)");
  EXPECT_EQ(create_default_audio_sink()->name(), "Phone Mic (Virtual)");
  // With XDG_RUNTIME_DIR unset as well, the factory still falls back to a mock sink.
  runtime_dir.set(std::nullopt);
  EXPECT_NE(dynamic_cast<MockVideoSink*>(create_default_video_sink("x").get()), nullptr);
}

TEST(SinkFactories, WithPipewireTheyGiveThePipewireSinks) {
  testing::TempDir runtime;
  testing::write_file(runtime / "pipewire-0", "");
  testing::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.path().string());
  auto camera = create_default_video_sink();
  auto mic = create_default_audio_sink();
  // The sinks are already made, so the variable can be cleared before the checks below inspect
  // what the factories chose.
  runtime_dir.set(std::nullopt);
  EXPECT_NE(dynamic_cast<PipeWireVideoSink*>(camera.get()), nullptr);
  EXPECT_NE(dynamic_cast<PipeWireAudioSink*>(mic.get()), nullptr);
  EXPECT_EQ(camera->name(), "Phone Camera");
  EXPECT_EQ(mic->name(), "Phone Mic");
  // Making a PipeWire sink does not open it; its programs start only at open.
  EXPECT_FALSE(camera->is_open());
}

}  // namespace
}  // namespace kavri::sink

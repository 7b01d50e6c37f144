// kavri-camera WIDTH HEIGHT FPS SLOTS_FD: publishes the PipeWire camera node
// "phone_camera" and feeds it the NV12 frames of that size that the daemon
// hands over in the shared frame slots at descriptor SLOTS_FD (their state at
// SLOTS_FD + 1), at the pace the daemon's notes on standard input announce
// them (frame_slots.h).
// Standard input is read on the PipeWire loop, which takes all the notes
// waiting each time some arrive and publishes the newest frame at once
// (camera_stream.h), so the daemon's notes never wait for PipeWire or its
// consumers. A PipeWire server that is not there yet, or goes away (a
// desktop restarting it), is waited for and connected to again as soon as it
// answers, while notes go on being read and dropped: the program never ends
// for the server's sake.
// Exit status 1 when libpipewire cannot set up its loop, 2 for wrong
// arguments, 3 when the slots are not what the arguments describe, the input
// cannot be read, a note is bad or the input ends (the daemon closed it or
// ended); each with a line on standard error.
#pragma once

#include <functional>

namespace kavri::camera {

class CameraStream;

// The whole program, given its command line; gives its exit status.
// `before_run`, when given, is called with the stream once it is made, before
// the loop runs (tests use it to reach the stream).
int run_camera_program(int argc, char** argv, const std::function<void(CameraStream&)>& before_run = {});

}  // namespace kavri::camera

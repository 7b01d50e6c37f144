// kavri-camera: see camera_program.h.
#include "camera_program.h"

int main(int argc, char** argv) { return kavri::camera::run_camera_program(argc, argv); }

// Command tests (to be written with the commands).
#include <gtest/gtest.h>

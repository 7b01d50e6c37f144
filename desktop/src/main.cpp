// kavri-desktop: everything happens in run.
#include "run.h"

int main() { kavri::desktop::run(); }

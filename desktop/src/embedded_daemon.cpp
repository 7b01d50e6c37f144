// Stub until the window layer lands.

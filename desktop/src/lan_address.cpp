// Stub until the commands land.

// qelcurandom2 (in progress)

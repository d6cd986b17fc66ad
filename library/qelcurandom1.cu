// qelcurandom1 (in progress)

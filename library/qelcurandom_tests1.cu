// qelcurandom_tests1 (in progress)

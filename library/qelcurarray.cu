// qelcurarray (in progress)

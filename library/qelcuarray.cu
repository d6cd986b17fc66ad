// qelcuarray (in progress)

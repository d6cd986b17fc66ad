// qelcuarray_dops (in progress)

// qelcu_cudafunctions (in progress)

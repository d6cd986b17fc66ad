// qelcurandom1_hbuff (in progress)

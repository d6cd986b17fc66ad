// qelcurandom1_dbuff (in progress)

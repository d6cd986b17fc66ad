// qelxoroshiro (in progress)

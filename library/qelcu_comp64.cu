// qelcu_comp64 (in progress)

// qelcu_comp128 (in progress)

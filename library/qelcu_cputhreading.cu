// qelcu_cputhreading (in progress)

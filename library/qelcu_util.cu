// qelcu_util (in progress)

// qelcumath (in progress)

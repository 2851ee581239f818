// filled in by the transfer, install and scheduling work

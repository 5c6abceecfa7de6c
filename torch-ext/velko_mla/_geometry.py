"""The geometry the kernels are built for, for the Python side's checks and messages."""

HEAD_DIM = 576    # elements of a latent row: the key
HEAD_DIM_V = 512  # its first elements: the value
PAGE_SIZE = 64    # token rows of a cache page, = keys of a key tile

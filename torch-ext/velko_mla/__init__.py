"""velko: decode-phase Multi-head Latent Attention operators for Hopper GPUs (SM 9.0a)."""

from ._ops import backend, ops

__all__ = ["backend", "ops"]

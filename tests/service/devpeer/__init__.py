"""Development peer of the media-delivery service: video API, users, policy and audit on loopback."""

from .peer import ZERO_UUID, DevPeer, load_catalog

__all__ = ["DevPeer", "ZERO_UUID", "load_catalog"]

#pragma once
// A self-signed certificate for "localhost" (EC P-256, valid for a century) and its key, for
// tests only.

namespace md::testing {

inline constexpr const char* kTestCertPem = R"(-----BEGIN CERTIFICATE-----
MIIBmzCCAUGgAwIBAgIUBeIlkjVG1n4U9PhaIz69UG9lrQIwCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJbG9jYWxob3N0MCAXDTI2MTIxNjA3NDc0OFoYDzIxMjYxMTIy
MDc0NzQ4WjAUMRIwEAYDVQQDDAlsb2NhbGhvc3QwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAAQOV7GfVf9YS/Mg9/cdAVIe9BP6bG6keaUFkCENo+iG4H2tiT/5g49e
qu81mnYZ3bhD+Um4kq0rBqgrNOCmNy9fo28wbTAdBgNVHQ4EFgQU1mAeNcedawPT
ZvIYm8Yy5qoHbkwwHwYDVR0jBBgwFoAU1mAeNcedawPTZvIYm8Yy5qoHbkwwDwYD
VR0TAQH/BAUwAwEB/zAaBgNVHREEEzARgglsb2NhbGhvc3SHBH8AAAEwCgYIKoZI
zj0EAwIDSAAwRQIgSbohGfjjwup2vBf5xZFT2WIxkgS0Enpf3ROg6I89XKACIQC1
ZZfU50ZFimacTwAHvVoY8rnzjvlQbN6EEwMTeIY87A==
-----END CERTIFICATE-----
)";

inline constexpr const char* kTestKeyPem = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgHHmrf/r/uysYpFiX
Vbif/7HrMCyVzXyUAkLyU3M0PoehRANCAAQOV7GfVf9YS/Mg9/cdAVIe9BP6bG6k
eaUFkCENo+iG4H2tiT/5g49equ81mnYZ3bhD+Um4kq0rBqgrNOCmNy9f
-----END PRIVATE KEY-----
)";

}  // namespace md::testing

// Carries the precompiled headers every library of the build reuses.

# Type information for orvel._native, the package's native module. Each
# native subsystem adds its functions here as it registers them.

/* A CUDA driver stand-in with no device: cuInit reports
 * CUDA_ERROR_NO_DEVICE (100), and so does every other entry a caller might
 * reach. */
#define NO_DEVICE 100

int cuInit(unsigned int flags) {
  (void)flags;
  return NO_DEVICE;
}

int cuGetErrorString(int code, const char** text) {
  *text = code == NO_DEVICE ? "no CUDA-capable device is detected" : "unknown error";
  return 0;
}

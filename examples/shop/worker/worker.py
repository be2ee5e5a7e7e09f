import os
import time

while True:
    print("waiting for", os.environ.get("QUEUE", "orders"), flush=True)
    time.sleep(30)

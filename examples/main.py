"""Main example: shows the library's version and names."""
import pyorvane

print("Orvane", pyorvane.VERSION)
print("libraries:", pyorvane.SEAL_LIBRARY_NAME, pyorvane.MOCKUP_LIBRARY_NAME, pyorvane.EMPTY_LIBRARY_NAME)

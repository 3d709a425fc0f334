#!/usr/bin/env python3
"""Trains and exports the networks of the encrypted CNN example, with the test data they are
checked on.

Run by hand with /usr/bin/python3 and Debian's python3-torch, python3-onnx, python3-numpy and
dataset-fashion-mnist (its gzipped IDX files: 28 x 28 grey images of 10 kinds of clothing).
Its outputs are committed; CI does not run it. Deterministic: fixed seeds, one thread.

Writes, next to this script:
- cnn.onnx: Conv 1->5 (5 x 5, stride 2, no padding), square, Flatten, Gemm 720->100, square,
  Gemm 100->10, trained for a few epochs on the 60,000 training images scaled to [0, 1];
- deep_cnn.onnx: twelve blocks of a 3 x 3 convolution and a square, then Gemm 32->10; untrained,
  with weights chosen so that every activation stays in (0, 1); far deeper than any 128-bit
  "SEAL_CKKS" context;
- test_data.npz: the first 1,000 test images (uint8, [1000, 28, 28]; the networks take
  image / 255 as [n, 1, 28, 28]), their labels (uint8) and the float64 torch logits of both
  networks ("logits", "deep_logits", [1000, 10]);
- FASHION_MNIST_LICENSE: the licence notice of the images.

Both networks have a symbolic batch dimension. Their weights are stored as float32; the
reference logits are computed in float64 from those same float32 weights, the arithmetic the
library's plain network uses.
"""
import gzip
import os
import shutil

import numpy as np
import onnx
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = "/usr/share/datasets/fashion-mnist"
LICENSE = "/usr/share/doc/dataset-fashion-mnist/copyright"
OPSET = 13
NUM_TEST = 1000
EPOCHS = 3
BATCH = 64


def read_idx(name):
    """Reads a gzipped IDX file (magic 0x0000080N, big-endian dimensions, then uint8 data)."""
    with gzip.open(os.path.join(DATA, name), "rb") as f:
        raw = f.read()
    magic = int.from_bytes(raw[0:4], "big")
    if magic >> 8 != 0x08:
        raise ValueError(f"{name}: not an unsigned-byte IDX file")
    order = magic & 0xFF
    dims = [int.from_bytes(raw[4 + 4 * i:8 + 4 * i], "big") for i in range(order)]
    data = np.frombuffer(raw, dtype=np.uint8, offset=4 + 4 * order)
    if data.size != int(np.prod(dims)):
        raise ValueError(f"{name}: {data.size} bytes for dimensions {dims}")
    return data.reshape(dims)


class Square(torch.nn.Module):
    def forward(self, x):
        return x.pow(2)


class Cnn(torch.nn.Module):
    """The square-activation CNN of the published encrypted MNIST benchmarks."""

    def __init__(self):
        super().__init__()
        self.conv = torch.nn.Conv2d(1, 5, kernel_size=5, stride=2)
        self.flatten = torch.nn.Flatten()
        self.fc1 = torch.nn.Linear(720, 100)
        self.fc2 = torch.nn.Linear(100, 10)

    def forward(self, x):
        x = self.flatten(self.conv(x).pow(2))
        return self.fc2(self.fc1(x).pow(2))


class DeepCnn(torch.nn.Module):
    """Twelve convolution-and-square blocks (28 x 28 shrinks by 2 per block to 4 x 4)."""

    def __init__(self, blocks=12, channels=2):
        super().__init__()
        layers = []
        for i in range(blocks):
            layers += [torch.nn.Conv2d(1 if i == 0 else channels, channels, kernel_size=3), Square()]
        self.blocks = torch.nn.Sequential(*layers)
        self.flatten = torch.nn.Flatten()
        self.fc = torch.nn.Linear(channels * 4 * 4, 10)

    def forward(self, x):
        return self.fc(self.flatten(self.blocks(x)))


def set_deep_weights(model):
    """Kernels with positive weights summing to 0.6 (plus small noise) and a bias of 0.25: on
    values in [0, 1] a block maps into [0.0625, 0.7225], so no activation leaves (0, 1) and none
    vanishes, however many blocks. The last layer's weights are spread so the logits differ."""
    with torch.no_grad():
        for layer in model.blocks:
            if isinstance(layer, torch.nn.Conv2d):
                w = torch.rand(layer.weight.shape) + 0.5
                w = 0.6 * w / w.sum(dim=(1, 2, 3), keepdim=True)
                layer.weight.copy_(w)
                layer.bias.fill_(0.25)
        torch.nn.init.normal_(model.fc.weight, std=4.0)
        torch.nn.init.normal_(model.fc.bias, std=0.1)


def export(model, name, example):
    """Exports the float32 model with a symbolic batch dimension and checks the file."""
    path = os.path.join(HERE, name)
    torch.onnx.export(model, example, path, opset_version=OPSET, input_names=["input"], output_names=["output"],
                      dynamic_axes={"input": {0: "batch"}, "output": {0: "batch"}})
    onnx.checker.check_model(onnx.load(path))
    print(f"{name}: {os.path.getsize(path)} bytes")


def max_activations(model, x):
    """The largest absolute value each activation of the CNN takes on x (float64)."""
    m = model.double()
    with torch.no_grad():
        c = m.conv(x)
        s1 = c.pow(2)
        f1 = m.fc1(m.flatten(s1))
        s2 = f1.pow(2)
        out = m.fc2(s2)
    return {k: float(v.abs().max()) for k, v in (("conv", c), ("square1", s1), ("fc1", f1), ("square2", s2),
                                                  ("logits", out))}


def train(model, images, labels):
    opt = torch.optim.Adam(model.parameters(), lr=1e-3)
    loss_fn = torch.nn.CrossEntropyLoss()
    gen = torch.Generator().manual_seed(7)
    for epoch in range(EPOCHS):
        order = torch.randperm(images.shape[0], generator=gen)
        total = 0.0
        for start in range(0, images.shape[0], BATCH):
            idx = order[start:start + BATCH]
            opt.zero_grad()
            loss = loss_fn(model(images[idx]), labels[idx])
            loss.backward()
            opt.step()
            total += float(loss) * idx.numel()
        print(f"epoch {epoch + 1}: mean loss {total / images.shape[0]:.4f}")


def logits64(model, x):
    with torch.no_grad():
        return model.double()(x.double()).numpy()


def main():
    torch.manual_seed(1234)
    torch.set_num_threads(1)
    train_x = torch.from_numpy(read_idx("train-images-idx3-ubyte.gz").astype(np.float32) / 255).unsqueeze(1)
    train_y = torch.from_numpy(read_idx("train-labels-idx1-ubyte.gz").astype(np.int64))
    test_images = read_idx("t10k-images-idx3-ubyte.gz")[:NUM_TEST]
    test_labels = read_idx("t10k-labels-idx1-ubyte.gz")[:NUM_TEST]
    test_x = torch.from_numpy(test_images.astype(np.float64) / 255).unsqueeze(1)

    cnn = Cnn()
    train(cnn, train_x, train_y)
    cnn.eval()
    export(cnn, "cnn.onnx", train_x[:1])
    logits = logits64(cnn, test_x)
    print("accuracy on the test images:", float(np.mean(logits.argmax(1) == test_labels)))
    print("largest activations (training images):", max_activations(cnn, train_x.double()))

    torch.manual_seed(4321)
    deep = DeepCnn()
    set_deep_weights(deep)
    deep.eval()
    export(deep, "deep_cnn.onnx", train_x[:1])
    deep_logits = logits64(deep, test_x)
    print("deep network: largest logit", float(np.abs(deep_logits).max()),
          "smallest top-two margin", float(np.min(np.diff(np.sort(deep_logits, 1)[:, -2:], axis=1))))

    np.savez_compressed(os.path.join(HERE, "test_data.npz"), images=test_images, labels=test_labels,
                        logits=logits, deep_logits=deep_logits)
    print(f"test_data.npz: {os.path.getsize(os.path.join(HERE, 'test_data.npz'))} bytes")
    shutil.copyfile(LICENSE, os.path.join(HERE, "FASHION_MNIST_LICENSE"))


if __name__ == "__main__":
    main()
